// The start-up of the disk support.
#include "linux/disk_startup.h"

#include "linux/change_handling.h"
#include "linux/device_tables.h"
#include "linux/disk_notifier.h"
#include "linux/load_maps.h"
#include "linux/raid_marking.h"
#include "linux/startup_steps.h"

namespace LinuxEx {
namespace {

// The change handler goes to the notifier once; a second start-up does not
// add it again (each message would be handled twice). A notifier whose
// reader thread cannot start leaves the disk support without change
// messages, as a failed registration does.
void RegisterChangeHandler(DiskSupport& support) {
  if (support.Notifier() == nullptr || support.HandlerRegistered() ||
      DiskSupport::IsPartitionListOverridden())
    return;
  try {
    support.HandlerRegistered() =
        support.Notifier()->RegisterKernCallBack(&LinexHandleBlkHookNotify, &support);
  } catch (const Common::Error&) {
    // Not reported: the disk support runs on without change messages.
  }
}

}  // namespace

bool InitInternals(DiskSupport& support, int& status) {
  MutexHold hold(support.DiskSupportMutex());
  if (support.DiskSupportState() == 2) return false;
  support.GetVolsMap().clear();
  support.GetDisksMap().clear();
  support.DepartedDevices().clear();
  status = 0;
  const bool loaded = EnsureBlkHookModule(support);
  if (!PrepareControlNode(support, loaded)) return false;
  OpenControlDevice(support, loaded, status);
  DetectDevFS(support);
  for (const char* directory : {"/var", "/var/lock", "/var/lock/subsys"})
    CheckCreateDir(support.RootPath(directory));
  support.CacheMPathStructure();
  LoadMaps(support, 1);
  RegisterChangeHandler(support);
  LoadMaps(support, 0);
  if (!support.HasStopper())
    support.KeepStopper(std::make_unique<DskSuppStopper>(support, &LinexHandleBlkHookNotify));
  support.SetDiskSupportState(0);
  support.SetInitialised();
  return true;
}

bool StartDiskSupport(DiskSupport& support, int& status) {
  MutexHold hold(support.DiskSupportMutex());
  if (support.Initialised() && support.DiskSupportState() == 0) return true;
  return InitInternals(support, status);
}

}  // namespace LinuxEx
