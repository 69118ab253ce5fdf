// The process-wide notifier and disk support, and their stop at exit.
#include "linux/process_disk_support.h"

#include <cstdlib>

#include "linux/change_handling.h"
#include "linux/disk_startup.h"
#include "linux/raid_marking.h"

namespace LinuxEx {
namespace {

DiskSupport* g_support = nullptr;
FileSystemDetector& Detector() {
  static FileSystemDetector* const detector = new FileSystemDetector;
  return *detector;
}

// Stops the support for good before the process's objects go: the change
// handler leaves the notifier, whose reader thread then ends.
void StopAtExit() {
  StopDiskSupport(*g_support, true, &LinexHandleBlkHookNotify);
}

}  // namespace

DiskNotifier& DiskNotifier::GetInstance() {
  // Made once and never destroyed: the reader thread may still be looking
  // at it while the process's static objects go.
  static DiskNotifier* const instance = [] {
    NotifierSetup setup;
    setup.control_fd = [] { return ProcessDiskSupport().ControlFd(); };
    return new DiskNotifier(std::move(setup));
  }();
  return *instance;
}

DiskSupport& ProcessDiskSupport() {
  static DiskSupport* const support = [] {
    DiskSupportSetup setup;
    setup.notifier = &DiskNotifier::GetInstance();
    setup.detector = Detector();
    g_support = new DiskSupport(std::move(setup));
    std::atexit(&StopAtExit);
    return g_support;
  }();
  return *support;
}

void SetProcessFileSystemDetector(FileSystemDetector detector) {
  Detector() = std::move(detector);
}

bool StartProcessDiskSupport() {
  int status = 0;
  return StartDiskSupport(ProcessDiskSupport(), status);
}

}  // namespace LinuxEx
