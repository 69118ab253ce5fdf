// The download driver: opening (locking) the box's files and copying them.
#include "tool/vsd_mode.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/text_conversion.h"
#include "file/dir_iterator.h"
#include "file/posix_dir.h"
#include "tool/file_copy.h"
#include "tool/file_size_lock.h"
#include "tool/online/vsd_dir.h"

namespace Tool {

namespace {

void ThrowIfError(file_object& object) {
  Common::Error e = object.TakeError();
  if (e.Code() != 0) throw e;
}

// Opens one file of the box without sharing and fixes its size.
template <class Which>
void LockOne(i_dir& box, Which which, const WString& name, LockedFiles& files) {
  std::unique_ptr<ri_file> file(static_cast<ri_file*>(box.OpenI(which, false)));
  ThrowIfError(box);
  if (file == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("LockFiles"));
  if (file->InError()) {
    Common::Error e(Common::kErrToolFailure,
                    "Failed to lock user files. Probably, the customer is performing cleanup now.",
                    OV_PLACE("LockFiles"));
    e.SetCause(file->TakeError());
    throw e;
  }
  auto record = std::make_shared<LockedFile>();
  record->file = CreateFileSizeLock(std::move(file));
  record->name = name;
  files.push_back(std::move(record));
}

// A file of the target directory that a volume of a downloaded archive
// would have to replace (one left by an interrupted run, say) stops the
// download: the operator is told which file and what to do about it.
void ReportFileInTheWay(const Common::Error& error, const Console& console) {
  for (Common::Error e = error; !e.Empty(); e = e.Cause()) {
    const char16_t* name =
        e.Code() == kFileAlreadyExists ? e.Record()->WideParam("Filename") : nullptr;
    if (name == nullptr) continue;
    WriteText(console.err, "\nThe file ");
    WriteNarrowed(console.err, name);
    WriteText(console.err,
              " in the target directory is in the way of the download. If it is left from an "
              "interrupted download, delete it or move it away, then run the download again.");
    return;
  }
}

}  // namespace

bool IsUserFileName(const WString& name) {
  for (const char16_t* suffix : {u".xml", u".ybk", u".meta", u".jrnl"}) {
    const WString ext(suffix);
    if (name.size() < ext.size()) continue;
    WString tail = name.substr(name.size() - ext.size());
    Common::ToLowerWide(tail);
    if (tail == ext) return true;
  }
  return false;
}

int64_t VsdCopyDir(i_dir& box, ro_dir& target, LockedFiles files, const Console& console,
                   const CopyGeometry& geometry) {
  int64_t bytes = 0;
  for (const std::shared_ptr<LockedFile>& record : files) {
    std::unique_ptr<ro_file> output(target.Create(record->name.c_str(), false, nullptr));
    ThrowIfError(target);
    if (output == nullptr) {
      throw Common::Error(Common::kErrToolFailure,
                          "Failed to create a file in the target directory. Ensure that the "
                          "directory exists and you have a write permission to it.",
                          OV_PLACE("VsdCopyDir"));
    }
    std::unique_ptr<ri_file> source = std::move(record->file);
    bytes += DownloadFile(box, *output, record->name, std::move(source), console, geometry);
  }
  return bytes;
}

int64_t LockFiles(i_dir& box, ro_dir& target, const Console& console,
                  const CopyGeometry& geometry) {
  LockedFiles files;
  std::unique_ptr<i_dir::iterator> entries(box.GetIterator());
  ThrowIfError(box);
  if (entries == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("LockFiles"));
  for (;;) {
    if (entries->InError()) {
      Common::Error e = entries->TakeError();
      if (e.Code() == kFileEndOfFile) break;
      throw e;
    }
    const char16_t* raw = entries->GetName();
    const WString name = raw == nullptr ? WString() : WString(raw);
    if (IsUserFileName(name)) LockOne(box, entries.get(), name, files);
    entries->Next();
  }
  entries.reset();
  return VsdCopyDir(box, target, files, console, geometry);
}

int64_t LockFiles(i_dir& box, const std::vector<WString>& names, ro_dir& target,
                  const Console& console, const CopyGeometry& geometry) {
  LockedFiles files;
  for (const WString& name : names) {
    if (IsUserFileName(name)) LockOne(box, name.c_str(), name, files);
  }
  return VsdCopyDir(box, target, files, console, geometry);
}

int64_t RunVsdMode(int argc, char** argv, std::unique_ptr<i_dir> box, const Console& console,
                   const CopyGeometry& geometry) {
  if (std::strcmp(argv[12], "--vault") != 0) {
    throw std::invalid_argument(std::string("Incorrect arguments") + argv[12]);
  }
  WriteText(console.err, "Performing Vessadra operations...\n");
  try {
    std::unique_ptr<posix_dir> current;
    Common::Error e = OpenCurrentDir(current);
    if (e.Code() != 0) throw e;
    std::unique_ptr<rio_dir> local(current->OpenDir(Widen(argv[13]).c_str()));
    ThrowIfError(*current);
    if (local == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("RunVsdMode"));
    std::unique_ptr<ro_dir> target = Backup::Online::CreateVsdDir(std::move(local));
    int64_t bytes = 0;
    if (argc <= 14) {
      bytes = LockFiles(*box, *target, console, geometry);
    } else {
      std::vector<WString> names;
      for (int i = 14; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--file") != 0) {
          throw std::invalid_argument(std::string("Incorrect arguments") + argv[i]);
        }
        if (i + 1 >= argc) throw std::invalid_argument("Too few arguments.");
        WString name;
        if (Common::Utf8ToWide(name, argv[i + 1])) names.push_back(name);
      }
      bytes = LockFiles(*box, names, *target, console, geometry);
    }
    box.reset();
    target.reset();
    current.reset();
    return bytes;
  } catch (const Common::Error& e) {
    if (e.HasCode(kFileWriteError)) {
      WriteText(console.err,
                "\nFailed to complete the write operation. The target disk could have been "
                "detached or damaged.");
    }
    ReportFileInTheWay(e, console);
    throw;
  }
}

}  // namespace Tool
