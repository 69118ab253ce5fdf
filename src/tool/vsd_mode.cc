// The download driver: opening (locking) the box's files and copying them.
#include "tool/vsd_mode.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/text_conversion.h"
#include "file/dir_iterator.h"
#include "file/posix_dir.h"
#include "tool/cancellation.h"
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

std::string Narrow(const WString& text) {
  std::string out;
  for (char16_t unit : text) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

bool EndsWithYbk(const WString& name) {
  if (name.size() < 4) return false;
  WString tail = name.substr(name.size() - 4);
  Common::ToLowerWide(tail);
  return tail == u".ybk";
}

// The records in the order of copying, each image followed by its journal
// (the target directory joins them only in that order), and what cannot be
// written with the reason.
struct CopyPlan {
  std::vector<std::shared_ptr<LockedFile>> order;
  std::vector<std::pair<WString, std::string>> skipped;
};

CopyPlan PlanCopies(const LockedFiles& files) {
  CopyPlan plan;
  std::set<WString> images;
  for (const auto& record : files)
    if (EndsWithYbk(record->name)) images.insert(record->name);
  std::vector<bool> used(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    if (used[i]) continue;
    const WString& name = files[i]->name;
    if (!IsSafeLocalName(name)) {
      plan.skipped.emplace_back(name, "its name cannot be a local file name");
      continue;
    }
    const bool satellite = name.size() > 5 && images.count(name.substr(0, name.size() - 5)) != 0 &&
                           (name.ends_with(u".jrnl") || name.ends_with(u".meta"));
    if (satellite) continue;  // copied right after its image
    if (!EndsWithYbk(name)) {
      plan.order.push_back(files[i]);
      continue;
    }
    size_t journal = files.size();
    for (size_t j = 0; j < files.size() && journal == files.size(); ++j)
      if (!used[j] && (files[j]->name == name + u".jrnl" || files[j]->name == name + u".meta"))
        journal = j;
    if (journal == files.size()) {
      plan.skipped.emplace_back(name, "its journal (" + Narrow(name) + ".jrnl or " + Narrow(name) +
                                          ".meta) is not in the box");
      continue;
    }
    used[journal] = true;
    plan.order.push_back(files[i]);
    plan.order.push_back(files[journal]);
  }
  // Journals whose image was skipped for its name, or given without it.
  for (size_t i = 0; i < files.size(); ++i) {
    const WString& name = files[i]->name;
    if (used[i] || !IsSafeLocalName(name) || EndsWithYbk(name)) continue;
    const bool satellite = name.size() > 5 && images.count(name.substr(0, name.size() - 5)) != 0 &&
                           (name.ends_with(u".jrnl") || name.ends_with(u".meta"));
    if (satellite && std::find(plan.order.begin(), plan.order.end(), files[i]) == plan.order.end())
      plan.skipped.emplace_back(
          name, "its archive " + Narrow(name.substr(0, name.size() - 5)) + " was not written");
  }
  return plan;
}

}  // namespace

bool IsSafeLocalName(const WString& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t unit : name)
    if (unit == u'/' || unit == u'\\' || unit == 0) return false;
  return true;
}

LocalLedger::LocalLedger(std::string dir) : dir_(std::move(dir)), whole_(List()) {}

void LocalLedger::MarkWhole() {
  whole_ = List();
}

void LocalLedger::RemoveUnfinished() {
  for (const std::string& name : List()) {
    if (whole_.count(name) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(dir_) / name, ignored);
  }
}

std::set<std::string> LocalLedger::List() const {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir_, error), end; !error && it != end;
       it.increment(error))
    names.insert(it->path().filename().string());
  return names;
}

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
                   const CopyGeometry& geometry, LocalLedger* ledger) {
  const CopyPlan plan = PlanCopies(files);
  for (const auto& [name, reason] : plan.skipped) {
    WriteText(console.err, "Skipped ");
    WriteNarrowed(console.err, name);
    WriteText(console.err, ": " + reason + ".\n");
  }
  int64_t bytes = 0;
  for (const std::shared_ptr<LockedFile>& record : plan.order) {
    ThrowIfCanceled(OV_PLACE("VsdCopyDir"));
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
    output.reset();
    // An image is whole only with its journal, which follows it.
    if (ledger != nullptr && !EndsWithYbk(record->name)) ledger->MarkWhole();
  }
  if (!plan.skipped.empty()) {
    throw Common::Error(Common::kErrToolFailure, "Some files of the box were not written.",
                        OV_PLACE("VsdCopyDir"));
  }
  return bytes;
}

int64_t LockFiles(i_dir& box, ro_dir& target, const Console& console, const CopyGeometry& geometry,
                  LocalLedger* ledger) {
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
  return VsdCopyDir(box, target, files, console, geometry, ledger);
}

int64_t LockFiles(i_dir& box, const std::vector<WString>& names, ro_dir& target,
                  const Console& console, const CopyGeometry& geometry, LocalLedger* ledger) {
  LockedFiles files;
  for (const WString& name : names) {
    // A name that cannot be a local file is not opened; the copy skips it
    // with its line.
    if (!IsUserFileName(name)) continue;
    if (IsSafeLocalName(name)) {
      LockOne(box, name.c_str(), name, files);
    } else {
      files.push_back(std::make_shared<LockedFile>(LockedFile{nullptr, name}));
    }
  }
  return VsdCopyDir(box, target, files, console, geometry, ledger);
}

int64_t RunVsdMode(int argc, char** argv, std::unique_ptr<i_dir> box, const Console& console,
                   const CopyGeometry& geometry) {
  if (std::strcmp(argv[12], "--vault") != 0) {
    throw std::invalid_argument(std::string("Incorrect arguments") + argv[12]);
  }
  WriteText(console.err, "Performing Vessadra operations...\n");
  std::optional<LocalLedger> ledger;
  try {
    std::unique_ptr<posix_dir> current;
    Common::Error e = OpenCurrentDir(current);
    if (e.Code() != 0) throw e;
    std::unique_ptr<rio_dir> local(current->OpenDir(Widen(argv[13]).c_str()));
    ThrowIfError(*current);
    if (local == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("RunVsdMode"));
    ledger.emplace(argv[13]);
    std::unique_ptr<ro_dir> target = Backup::Online::CreateVsdDir(std::move(local));
    int64_t bytes = 0;
    if (argc <= 14) {
      bytes = LockFiles(*box, *target, console, geometry, &*ledger);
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
      bytes = LockFiles(*box, names, *target, console, geometry, &*ledger);
    }
    box.reset();
    target.reset();
    current.reset();
    return bytes;
  } catch (const Common::Error& e) {
    // The target (and any archive it was writing) is closed by now; the
    // box's files are closed here, which releases their locks, and what was
    // left unfinished locally goes.
    box.reset();
    if (ledger) ledger->RemoveUnfinished();
    if (e.HasCode(kFileWriteError)) {
      WriteText(console.err,
                "\nFailed to complete the write operation. The target disk could have been "
                "detached or damaged.");
    }
    throw;
  }
}

}  // namespace Tool
