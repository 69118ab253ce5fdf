// The upload driver: attempts, staging, lock waits and the final renames.
#include "tool/ov_mode.h"

#include <stdexcept>
#include <string>

#include "file/dir_iterator.h"
#include "file/posix_dir.h"
#include "tool/cancellation.h"
#include "tool/error_summary.h"
#include "tool/file_copy.h"
#include "tool/online/ov_dir.h"
#include "tool/online/packed_stream_digest.h"
#include "tool/truncate_emulating_dir.h"

namespace Tool {

namespace {

constexpr char16_t kStagingName[] = u".ovtmp";
constexpr Common::ErrorCode kErrLockedByOther = 0x980410;

void ThrowIfError(file_object& object) {
  Common::Error e = object.TakeError();
  if (e.Code() != 0) throw e;
}

// The text of staged member `name`'s mark; empty when there is none.
std::string ReadMark(i_dir& staging, const WString& name) {
  std::unique_ptr<i_file> mark(staging.OpenI(StagingMarkName(name).c_str(), true));
  if (staging.TakeError() || mark == nullptr) return std::string();
  if (auto* sized = dynamic_cast<sized_file*>(mark.get())) sized->Rewind();
  char text[256];
  uint64_t count = 0;
  mark->Read(text, sizeof text, count);
  if (mark->TakeError()) return std::string();
  return std::string(text, count);
}

void WriteMark(ro_dir& staging, const WString& name, const std::string& digest) {
  std::unique_ptr<ro_file> mark(staging.Create(StagingMarkName(name).c_str(), false, nullptr));
  ThrowIfError(staging);
  if (mark == nullptr) throw MakeFileError(kFileCreateError, OV_PLACE("WriteMark"));
  Write(*mark, digest.data(), digest.size());
  mark->Flush();
  ThrowIfError(*mark);
}

void RemoveQuietly(ro_dir& staging, const WString& name) {
  staging.Remove(name.c_str());
  staging.TakeError();
}

}  // namespace

WString StagingMarkName(const WString& name) {
  return name + u".ovsum";
}

void RemoveStaged(ro_dir& staging, const StagedNames& names) {
  for (const WString& name : names) {
    RemoveQuietly(staging, StagingMarkName(name));
    RemoveQuietly(staging, name);
  }
}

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

// After a final failure: what this run staged is of no use to a later run
// that cannot tell whether it is whole.
static void RemoveWrittenMembers(rio_dir& root, const StagedNames& written) {
  if (written.empty()) return;
  try {
    std::unique_ptr<ro_dir> staging = OpenStagingDir(root, kStagingName);
    RemoveStaged(*staging, written);
  } catch (const Common::Error&) {
    root.TakeError();
  }
}

std::unique_ptr<ro_dir> OpenStagingDir(rio_dir& root, const WString& name) {
  root.CreateDir(name.c_str(), nullptr);
  ThrowIfError(root);
  std::unique_ptr<rio_dir> dir(root.OpenDir(name.c_str()));
  ThrowIfError(root);
  if (dir == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenStagingDir"));
  return CreateTruncateEmulatingDir(std::move(dir));
}

bool IsAlreadyStaged(ri_file& source, ro_dir& staging, const WString& name,
                     const StagingCheck* check) {
  std::unique_ptr<ro_file> staged(staging.OpenO(name.c_str(), false));
  if (staged == nullptr) return false;
  if (staged->Size() != source.Size()) return false;
  staged.reset();
  // Equal sizes say nothing of the content: another backup under the same
  // names may have left it. The mark says which backup it is.
  return check == nullptr || check->stagingInput == nullptr ||
         ReadMark(*check->stagingInput, name) == check->streamDigest;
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
    ThrowIfCanceled(OV_PLACE("CreateWaitingWhileLocked"));
    file.reset();
    if (--left == -1) throw e;
  }
}

int64_t CopyToStaging(ri_dir& archive, ro_dir& staging, StagedNames& staged, const Timings& timings,
                      const Console& console, const CopyGeometry& geometry,
                      const StagingCheck* check, StagedNames* written) {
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
    if (check != nullptr && check->digest != nullptr && Backup::Online::EndsWithYbk(name))
      source = check->digest->WatchImage(std::move(source));
    if (!IsAlreadyStaged(*source, staging, name, check)) {
      // The old mark goes first: a copy cut short must not pass for whole.
      // A member this run did not write is of another backup (or of no
      // known one) and is replaced; one cut short by an earlier attempt of
      // this run is continued over what it already holds.
      if (check != nullptr) {
        RemoveQuietly(staging, StagingMarkName(name));
        if (written == nullptr || written->count(name) == 0) RemoveQuietly(staging, name);
      }
      if (written != nullptr) written->insert(name);
      std::unique_ptr<ro_file> target = CreateWaitingWhileLocked(staging, name, timings, console);
      bytes += UploadFile(*source, *target, name, console, geometry);
      target.reset();
      if (check != nullptr) WriteMark(staging, name, check->streamDigest);
    }
    ThrowIfCanceled(OV_PLACE("CopyToStaging"));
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
  StagedNames written;  // members this run started to stage, over all attempts
  for (;;) {
    try {
      std::unique_ptr<ri_dir> archive = OpenSourceArchive(argv[12], argv[13]);
      std::unique_ptr<ro_dir> staging = OpenStagingDir(root, kStagingName);
      std::unique_ptr<i_dir> staging_input(root.OpenDir(kStagingName));
      root.TakeError();
      Backup::Online::PackedStreamDigest digest;
      const StagingCheck check{Backup::Online::PackedStreamDigest::StoredDigest(*archive), &digest,
                               staging_input.get()};
      StagedNames staged;
      const int64_t bytes =
          CopyToStaging(*archive, *staging, staged, timings, console, geometry, &check, &written);
      // Nothing reaches the box unless the local archive is whole, nor after
      // a cancel.
      if (Common::Error e = digest.Finish(*archive)) throw e;
      ThrowIfCanceled(OV_PLACE("RunOvMode"));
      MakeAvailableToUser(*staging, staged, box_path, console);
      for (const WString& name : staged) RemoveQuietly(*staging, StagingMarkName(name));
      return bytes;
    } catch (const Common::Error& e) {
      const bool again = IsTransientError(e) && left > 1;
      if (left > 0) --left;
      if (!again) {
        RemoveWrittenMembers(root, written);
        throw;
      }
      // Says why, so that ten silent minutes are not taken for a hang.
      WriteText(console.err, "\nAttempt " + std::to_string(timings.uploadAttempts - left) + " of " +
                                 std::to_string(timings.uploadAttempts) +
                                 " failed: " + DescribeError(e) + " Next attempt in " +
                                 std::to_string(timings.attemptPauseMs / 1000) + " seconds.\n");
      timings.sleeper->Sleep(timings.attemptPauseMs);
      if (CancelRequested()) {
        RemoveWrittenMembers(root, written);
        throw CanceledError(OV_PLACE("RunOvMode"));
      }
      WriteText(console.err, "\nRetrying Orvane...\n");
    }
  }
}

}  // namespace Tool
