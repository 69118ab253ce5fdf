// The upload driver: attempts, staging, lock waits and the final renames.
#include "tool/ov_mode.h"

#include <stdexcept>
#include <string>

#include "file/dir_iterator.h"
#include "file/posix_dir.h"
#include "tool/error_summary.h"
#include "tool/file_copy.h"
#include "tool/online/ov_dir.h"
#include "tool/truncate_emulating_dir.h"

namespace Tool {

namespace {

constexpr char16_t kStagingName[] = u".ovtmp";
constexpr Common::ErrorCode kErrLockedByOther = 0x980410;

void ThrowIfError(file_object& object) {
  Common::Error e = object.TakeError();
  if (e.Code() != 0) throw e;
}

}  // namespace

std::unique_ptr<ri_dir> OpenSourceArchive(const std::string& word, const std::string& path) {
  if (word != "--vault" && word != "--file") throw std::invalid_argument("Invalid operation type.");
  std::unique_ptr<posix_dir> current;
  Common::Error e = OpenCurrentDir(current);
  if (e.Code() != 0) throw e;
  const WString wide = Widen(path);
  if (word == "--vault") {
    std::unique_ptr<ri_dir> volumes(current->OpenDir(wide.c_str()));
    ThrowIfError(*current);
    if (volumes == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenSourceArchive"));
    current.reset();
    return Backup::Online::OpenOVasDir(std::move(volumes));
  }
  const char16_t* name = wide.c_str();
  std::unique_ptr<ri_dir> volumes(current->OpenDirOfFile(name));
  ThrowIfError(*current);
  if (volumes == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenSourceArchive"));
  const WString last(name);
  current.reset();
  return Backup::Online::OpenOVasDir(std::move(volumes), last);
}

std::unique_ptr<ro_dir> OpenStagingDir(rio_dir& root, const WString& name) {
  root.CreateDir(name.c_str(), nullptr);
  ThrowIfError(root);
  std::unique_ptr<rio_dir> dir(root.OpenDir(name.c_str()));
  ThrowIfError(root);
  if (dir == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenStagingDir"));
  return CreateTruncateEmulatingDir(std::move(dir));
}

bool IsAlreadyStaged(ri_file& source, ro_dir& staging, const WString& name) {
  std::unique_ptr<ro_file> staged(staging.OpenO(name.c_str(), false));
  if (staged == nullptr) return false;
  return staged->Size() == source.Size();
}

std::unique_ptr<ro_file> CreateWaitingWhileLocked(ro_dir& staging, const WString& name,
                                                  const Timings& timings, const Console& console) {
  int64_t left = timings.lockWaits;
  for (;;) {
    std::unique_ptr<ro_file> file(staging.Create(name.c_str(), false, nullptr));
    Common::Error e = staging.TakeError();
    if (e.Code() == 0) {
      if (file == nullptr)
        throw MakeFileError(kFileCreateError, OV_PLACE("CreateWaitingWhileLocked"));
      return file;
    }
    if (!e.HasCode(kErrLockedByOther)) throw e;
    if (left == static_cast<int64_t>(timings.lockWaits)) {
      WriteText(console.err, "File ");
      WriteNarrowed(console.err, name);
      WriteText(console.err, " is locked. Waiting for it to be released. " + std::to_string(left) +
                                 " attempt(s) left.\n");
      timings.sleeper->Sleep(timings.lockWaitMs);
    } else if (left != 0) {
      WriteText(console.err, std::to_string(left) + " attempt(s) left.\n");
      timings.sleeper->Sleep(timings.lockWaitMs);
    }
    file.reset();
    if (--left == -1) throw e;
  }
}

int64_t CopyToStaging(ri_dir& archive, ro_dir& staging, StagedNames& staged, const Timings& timings,
                      const Console& console, const CopyGeometry& geometry) {
  std::unique_ptr<i_dir::iterator> entries(archive.GetIterator());
  if (entries == nullptr) return 0;
  int64_t bytes = 0;
  for (;;) {
    if (entries->InError()) {
      Common::Error e = entries->TakeError();
      if (e.Code() == kFileEndOfFile) break;
      throw e;
    }
    std::shared_ptr<ri_file> source(archive.OpenI(entries.get(), false));
    ThrowIfError(archive);
    if (source == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("CopyToStaging"));
    const char16_t* raw = entries->GetName();
    const WString name = raw == nullptr ? WString() : WString(raw);
    if (!IsAlreadyStaged(*source, staging, name)) {
      std::unique_ptr<ro_file> target = CreateWaitingWhileLocked(staging, name, timings, console);
      bytes += UploadFile(*source, *target, name, console, geometry);
    }
    staged.insert(name);
    source.reset();
    entries->Next();
  }
  return bytes;
}

void MakeAvailableToUser(ro_dir& staging, const StagedNames& staged, const WString& box_path,
                         const Console& console) {
  WriteText(console.out, "Making the Orvane backup available for the user....");
  std::fflush(console.out);
  for (const WString& name : staged) {
    const WString target = u"/" + box_path + name;
    staging.Rename(name.c_str(), target.c_str());
    ThrowIfError(staging);
  }
  WriteText(console.out, "done.\n");
}

int64_t RunOvMode(char** argv, rio_dir& root, const WString& box_path, const Timings& timings,
                  const Console& console, const CopyGeometry& geometry) {
  WriteText(console.err, "Performing Orvane operations...\n");
  uint32_t left = timings.uploadAttempts;
  for (;;) {
    try {
      std::unique_ptr<ri_dir> archive = OpenSourceArchive(argv[12], argv[13]);
      std::unique_ptr<ro_dir> staging = OpenStagingDir(root, kStagingName);
      StagedNames staged;
      const int64_t bytes = CopyToStaging(*archive, *staging, staged, timings, console, geometry);
      MakeAvailableToUser(*staging, staged, box_path, console);
      return bytes;
    } catch (const Common::Error& e) {
      if (!IsTransientError(e)) throw;
      if (left > 0) --left;
      if (left == 0) throw;
      // Says why, so that ten silent minutes are not taken for a hang.
      WriteText(console.err, "\nAttempt " + std::to_string(timings.uploadAttempts - left) + " of " +
                                 std::to_string(timings.uploadAttempts) +
                                 " failed: " + DescribeError(e) + " Next attempt in " +
                                 std::to_string(timings.attemptPauseMs / 1000) + " seconds.\n");
      timings.sleeper->Sleep(timings.attemptPauseMs);
      WriteText(console.err, "\nRetrying Orvane...\n");
    }
  }
}

}  // namespace Tool
