// The download driver: opening (locking) the box's files and copying them.
#include "tool/vsd_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "archive/archive_name_generator.h"
#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "file/file_name_codec.h"
#include "file/guarded_delegate.h"
#include "file/posix_dir.h"
#include "file/posix_file_error.h"
#include "tool/cancellation.h"
#include "tool/commit/commit_record.h"
#include "tool/error_summary.h"
#include "tool/exit_codes.h"
#include "tool/file_copy.h"
#include "tool/file_size_lock.h"
#include "tool/online/ov_dir.h"
#include "tool/online/vsd_dir.h"
#include "tool/storage_codes.h"
#include "tool/storage_setup.h"

namespace Tool {

namespace {

using FileManagement::ThrowIfError;

// Keeps the opened file `file` of the box, its size fixed, unless it holds
// an error.
void AddLocked(std::unique_ptr<ri_file> file, const WString& name, LockedFiles& files) {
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

// Opens one file of the box without sharing and fixes its size.
template <class Which>
void LockOne(i_dir& box, Which which, const WString& name, LockedFiles& files) {
  std::unique_ptr<ri_file> file(static_cast<ri_file*>(box.OpenI(which, false)));
  ThrowIfError(box);
  AddLocked(std::move(file), name, files);
}

// Locks `name` like LockOne when the box holds it; false when it does not.
bool LockIfPresent(i_dir& box, const WString& name, LockedFiles& files) {
  std::unique_ptr<ri_file> file(static_cast<ri_file*>(box.OpenI(name.c_str(), false)));
  Common::Error e = box.TakeError();
  if (IsFileMissing(e)) return false;
  if (e.Code() != 0) throw e;
  AddLocked(std::move(file), name, files);
  return true;
}

// The name of the local file that was in the way of the download when
// `error` says so (0x40013 naming it), or null.
const char16_t* FileInTheWay(const Common::Error& error) {
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause) {
    const char16_t* name = r->code == kFileAlreadyExists ? r->WideParam("Filename") : nullptr;
    if (name != nullptr) return name;
  }
  return nullptr;
}

void ReportSkipped(const Console& console, const WString& name, const std::string& reason) {
  WriteText(console.err, "Skipped ");
  WriteUtf8(console.err, name);
  WriteText(console.err, ": " + reason + ".\n");
}

// Refuses a target that is not a directory this process can open, naming
// it with the system's reason, before any file of the box is locked: the
// download makes no directory (a mistyped path would otherwise become a new
// folder), and a missing one would only fail at its first file, unnamed.
void CheckTargetDirectory(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return;
  }
  Common::Error cause;
  MakePosixFileError(cause, kFileOpenError, Common::MessageText(FileErrorMessage(kFileOpenError)),
                     path, nullptr, OV_PLACE("RunVsdMode"));
  Common::Error e(Common::kErrToolFailure,
                  ("The target directory " + std::string(path) + " cannot be opened.").c_str(),
                  OV_PLACE("RunVsdMode"));
  e.SetCause(cause);
  throw e;
}

using Common::IsImageName;

// True for a --file value that names no file at all: empty, blanks only,
// "." or "..".
bool NamesNoFile(std::string_view name) {
  if (name == "." || name == "..") return true;
  return name.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// One file to copy, and whether it is the journal of the image copied just
// before it: it is then handed to that image's archive (CreateJournalOf),
// whatever the box calls it.
struct PlannedCopy {
  std::shared_ptr<LockedFile> record;
  bool journal = false;
};

// The records in the order of copying, each image followed by its journal
// (the target directory joins them only in that order), and what cannot be
// written with the reason.
struct CopyPlan {
  std::vector<PlannedCopy> order;
  std::vector<std::pair<WString, std::string>> skipped;
  const Common::Error* refusal = nullptr;  // of the first archive refused
  bool incomplete = false;                 // an archive lacks its image or journal
};

// Why `name` cannot be a file of the local directory, or null when it can.
// An archive's first volume is written under its name with the number 1
// before the extension, one byte longer.
const char* LocalNameProblem(const WString& name, size_t nameLimit) {
  if (!IsSafeLocalName(name)) return "its name cannot be a local file name";
  if (nameLimit == 0) return nullptr;
  std::unique_ptr<char[]> encoded(Common::WideToFileName(name.c_str()));
  if (encoded == nullptr) return "its name cannot be a local file name";
  const size_t bytes = std::strlen(encoded.get()) + (IsImageName(name) ? 1 : 0);
  return bytes > nameLimit ? "its name is longer than the local directory allows" : nullptr;
}

// The refusal of the archive `name` belongs to, or null.
const RefusedArchive* RefusalOf(const WString& name, const RefusedArchives& refused) {
  const WString archive = ArchiveOfMember(name);
  if (archive.empty()) return nullptr;
  for (const RefusedArchive& r : refused)
    if (SameArchive(r.archive, archive)) return &r;
  return nullptr;
}

// The journal of each image among the files, decided once, by the one rule
// of a backup's names (Common::IsJournalOf): the end its kind letter gives,
// compared as the storage compares names.
struct Pairing {
  std::map<size_t, size_t> journalOf;  // image -> its journal
  std::set<size_t> journals;           // every journal so paired
  // Images of no known kind beside a journal of each end, which cannot be
  // told apart, and those journals.
  std::set<size_t> unsure, unsureJournals;
  // Files named like a journal of an image among the files that are not its
  // journal: the other end, which another writer may have left beside it.
  std::set<size_t> others;
};

Pairing PairImages(const LockedFiles& files, const std::vector<bool>& used) {
  Pairing pairs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (used[i] || !IsImageName(files[i]->name)) continue;
    std::vector<size_t> found;
    for (size_t j = 0; j < files.size(); ++j) {
      if (j == i || used[j]) continue;
      const std::u16string_view image = Common::ImageOfJournal(files[j]->name);
      if (image.empty() || !Common::SameStorageName(image, files[i]->name)) continue;
      if (Common::IsJournalOf(files[j]->name, files[i]->name)) {
        found.push_back(j);
      } else {
        pairs.others.insert(j);
      }
    }
    if (found.size() == 1) {
      pairs.journalOf[i] = found[0];
      pairs.journals.insert(found[0]);
    } else if (found.size() > 1) {
      pairs.unsure.insert(i);
      pairs.unsureJournals.insert(found.begin(), found.end());
    }
  }
  return pairs;
}

// What the journal of `image` is called, for a line: its name with the
// end its kind gives, or with either end.
std::string JournalNameText(const WString& image) {
  const std::u16string_view end = Common::JournalEndOf(image);
  if (!end.empty()) return Utf8(image + WString(end));
  return Utf8(image + Common::kDiskJournalEnd) + " or " + Utf8(image + Common::kFileJournalEnd);
}

CopyPlan PlanCopies(const LockedFiles& files, size_t nameLimit, const RefusedArchives& refused) {
  CopyPlan plan;
  std::vector<bool> used(files.size(), false);
  // An archive the guard refuses is not written, nor any member of it, with
  // one line for it; the box's other archives are.
  std::set<const RefusedArchive*> said;
  for (size_t i = 0; i < files.size(); ++i) {
    const RefusedArchive* r = RefusalOf(files[i]->name, refused);
    if (r == nullptr) continue;
    used[i] = true;
    if (plan.refusal == nullptr) plan.refusal = &r->reason;
    if (!said.insert(r).second) continue;
    std::string why = DescribeError(r->reason);
    if (!why.empty() && why.back() == '.') why.pop_back();
    plan.skipped.emplace_back(r->archive, why);
  }
  const Pairing pairs = PairImages(files, used);
  // A journal is written with its image, or not at all.
  const auto isPaired = [&pairs](size_t i) {
    return pairs.journals.count(i) != 0 || pairs.unsureJournals.count(i) != 0;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (used[i]) continue;
    const WString& name = files[i]->name;
    // A journal becomes no local file of its own: its length does not count.
    const char* problem =
        isPaired(i) ? LocalNameProblem(name, 0) : LocalNameProblem(name, nameLimit);
    if (problem != nullptr) {
      plan.skipped.emplace_back(name, problem);
      continue;
    }
    if (isPaired(i)) continue;  // copied right after its image
    const WString image(Common::ImageOfJournal(name));
    if (pairs.others.count(i) != 0) {
      plan.skipped.emplace_back(
          name, "it is not the journal of " + Utf8(image) + ", which is " + JournalNameText(image));
      continue;
    }
    // A journal is half of its archive: without its image it is no backup.
    if (!image.empty()) {
      plan.skipped.emplace_back(name, "its image " + Utf8(image) + " is not in the box");
      plan.incomplete = true;
      continue;
    }
    if (!IsImageName(name)) {
      plan.order.push_back({files[i], false});
      continue;
    }
    if (pairs.unsure.count(i) != 0) {
      plan.skipped.emplace_back(name, "its name does not say whether its journal is " +
                                          JournalNameText(name) + ", and the box holds both");
      plan.incomplete = true;
      continue;
    }
    const auto journal = pairs.journalOf.find(i);
    if (journal == pairs.journalOf.end()) {
      plan.skipped.emplace_back(name,
                                "its journal (" + JournalNameText(name) + ") is not in the box");
      plan.incomplete = true;
      continue;
    }
    used[journal->second] = true;
    plan.order.push_back({files[i], false});
    plan.order.push_back({files[journal->second], true});
  }
  // Journals whose image was skipped for its name, or could not be told
  // apart from another.
  for (size_t i = 0; i < files.size(); ++i) {
    const WString& name = files[i]->name;
    if (used[i] || !IsSafeLocalName(name) || !isPaired(i)) continue;
    plan.skipped.emplace_back(
        name, "its archive " + Utf8(WString(Common::ImageOfJournal(name))) + " was not written");
  }
  return plan;
}

// The local name of the archive `image` that a file of the folder already
// holds, or empty: the archive is written as its first volume ("X1.ybk")
// and then takes its own name ("X.ybk"); a file under either is kept, so
// the archive cannot be written, and is known to be so before it is
// transferred.
WString LocalNameTaken(const std::string& folder, const WString& image) {
  if (folder.empty()) return WString();
  backupmedia::ArchiveNameGenerator names(image.c_str());
  for (uint32_t volume : {0u, 1u}) {
    const char16_t* name = names.MakeName(volume);
    if (name == nullptr) continue;
    std::unique_ptr<char[]> encoded(Common::WideToFileName(name));
    if (encoded == nullptr) continue;
    struct stat entry {};
    if (lstat((folder + "/" + encoded.get()).c_str(), &entry) == 0) return WString(name);
  }
  return WString();
}

// Says that `archive` is left out for the local file `taken` in its way.
void ReportInTheWay(const Console& console, const WString& archive, const WString& taken) {
  ReportSkipped(console, archive,
                "the file " + Utf8(taken) +
                    " in the target directory is in the way and is kept; move it away, then "
                    "download again");
}

// Runs the download's guard over the names of the files it holds.
RefusedArchives Guard(const DownloadGuard& guard, const LockedFiles& files) {
  if (!guard) return {};
  std::vector<WString> names;
  for (const auto& record : files) names.push_back(record->name);
  return guard(names);
}

}  // namespace

bool IsSafeLocalName(const WString& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t unit : name)
    if (unit == u'/' || unit == u'\\' || unit == 0) return false;
  return true;
}

bool IsUserFileName(const WString& name) {
  for (const char16_t* end :
       {u".xml", Common::kImageEnd, Common::kFileJournalEnd, Common::kDiskJournalEnd})
    if (Common::StorageNameEndsWith(name, end)) return true;
  return false;
}

int64_t VsdCopyDir(i_dir& box, ro_dir& target, LockedFiles files, const Console& console,
                   const CopyGeometry& geometry, const LocalTarget* local,
                   const RefusedArchives& refused) {
  const CopyPlan plan = PlanCopies(files, local != nullptr ? local->nameLimit : 0, refused);
  for (const auto& [name, reason] : plan.skipped) ReportSkipped(console, name, reason);
  bool skipped = !plan.skipped.empty();
  int64_t bytes = 0;
  // An image is whole on the disk only once its journal's flush has
  // completed the archive: its closing line waits for that flush.
  HeldClosingLines held;
  for (size_t i = 0; i < plan.order.size(); ++i) {
    const std::shared_ptr<LockedFile>& record = plan.order[i].record;
    const bool journal = plan.order[i].journal;
    const bool image = !journal && IsImageName(record->name);
    ThrowIfCanceled(OV_PLACE("VsdCopyDir"));
    if (image && local != nullptr) {
      const WString taken = LocalNameTaken(local->folder, record->name);
      if (!taken.empty()) {
        // Not transferred: the box's files of the archive are let go.
        ReportInTheWay(console, record->name, taken);
        skipped = true;
        record->file.reset();
        if (i + 1 < plan.order.size() && plan.order[i + 1].journal)
          plan.order[++i].record->file.reset();
        continue;
      }
    }
    // A journal goes to the archive of the image before it, as paired.
    std::unique_ptr<ro_file> output(
        journal ? Backup::Online::CreateJournalOf(target, plan.order[i - 1].record->name)
                : std::unique_ptr<ro_file>(target.Create(record->name.c_str(), false, nullptr)));
    bool begun = false;  // the file's start line and progress marks are on standard output
    try {
      ThrowIfError(target);
      if (output == nullptr) {
        throw Common::Error(Common::kErrToolFailure,
                            "Failed to create a file in the target directory. Ensure that the "
                            "directory exists and you have a write permission to it.",
                            OV_PLACE("VsdCopyDir"));
      }
      std::unique_ptr<ri_file> source = std::move(record->file);
      // Before a file's closing lines: what it completes is whole (an image
      // only with its journal, which follows it) and its names are on the
      // disk, so no announced file is lost to a power cut.
      const auto settle = [&local, image] {
        if (local == nullptr || local->made == nullptr) return;
        if (!image) local->made->MarkWhole();
        local->made->SyncFolders();
      };
      begun = true;
      bytes += DownloadFile(box, *output, record->name, std::move(source), console, geometry, &held,
                            image, settle);
    } catch (const Common::Error& e) {
      // A local file this run did not make is in the way: it stays as it
      // is, and so does everything else; only this file (or archive) is
      // left out.
      const char16_t* inTheWay = FileInTheWay(e);
      if (inTheWay == nullptr) throw;
      output.reset();
      held.clear();
      // A journal follows its image: the archive is named for the image.
      const WString archive = journal ? plan.order[i - 1].record->name : record->name;
      // The progress line the file left open is ended before the line that
      // says why it was left out.
      if (begun) WriteText(console.out, "\n");
      ReportInTheWay(console, archive, inTheWay);
      skipped = true;
      if (image && i + 1 < plan.order.size() && plan.order[i + 1].journal) {
        // The journal goes with its image; claiming the archive's journal
        // stream and dropping it unflushed ends the unfinished archive.
        Backup::Online::CreateJournalOf(target, record->name).reset();
        target.TakeError();
        plan.order[++i].record->file.reset();
      }
      continue;
    }
    output.reset();
  }
  // The run ends with the reason of what it left out: a refused archive's
  // first, then an archive the box holds no whole backup of.
  if (plan.refusal != nullptr) throw *plan.refusal;
  if (plan.incomplete) {
    throw Common::Error(kErrArchiveIncomplete,
                        "Some archives of the box lack their image or their journal; they were "
                        "not written.",
                        OV_PLACE("VsdCopyDir"));
  }
  if (skipped) {
    throw Common::Error(Common::kErrToolFailure, "Some files of the box were not written.",
                        OV_PLACE("VsdCopyDir"));
  }
  return bytes;
}

int64_t LockFiles(i_dir& box, ro_dir& target, const Console& console, const CopyGeometry& geometry,
                  const LocalTarget* local, const DownloadGuard& guard) {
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
  const RefusedArchives refused = Guard(guard, files);
  return VsdCopyDir(box, target, files, console, geometry, local, refused);
}

int64_t LockFiles(i_dir& box, const std::vector<WString>& names, ro_dir& target,
                  const Console& console, const CopyGeometry& geometry, const LocalTarget* local,
                  const DownloadGuard& guard) {
  // A name listed again (in any letter case: the storage takes it for the
  // same) is the same file, opened once: a second open of it would find it
  // locked by the first.
  std::set<WString> listed;
  std::vector<WString> unique;
  for (const WString& name : names)
    if (listed.insert(Common::FoldStorageName(name)).second) unique.push_back(name);
  LockedFiles files;
  for (const WString& name : unique) {
    // A name that cannot be a local file is not opened; the copy skips it
    // with its line.
    if (!IsUserFileName(name)) continue;
    if (IsSafeLocalName(name)) {
      try {
        LockOne(box, name.c_str(), name, files);
      } catch (const Common::Error& e) {
        if (!IsFileMissing(e)) throw;
        throw NamingError(u"The box holds no file " + name + u".", e, OV_PLACE("LockFiles"));
      }
    } else {
      files.push_back(std::make_shared<LockedFile>(LockedFile{nullptr, name}));
    }
  }
  // An archive is its image and its journal: a listed image brings the
  // journal the box holds for it (of the end its kind gives, or of either
  // end when its name does not say), and a listed journal its image and so
  // the image's journal, unless listed too. Which journal is the image's is
  // decided by the copy (PlanCopies).
  std::set<WString> held = listed;
  const auto bring = [&](const WString& name) {
    if (held.insert(Common::FoldStorageName(name)).second) LockIfPresent(box, name, files);
  };
  for (const WString& name : unique) {
    if (!IsSafeLocalName(name)) continue;
    const WString image = ArchiveOfMember(name);
    if (image.empty()) continue;
    bring(image);
    const std::u16string_view end = Common::JournalEndOf(image);
    if (!end.empty()) {
      bring(image + WString(end));
    } else {
      bring(image + Common::kDiskJournalEnd);
      bring(image + Common::kFileJournalEnd);
    }
  }
  const RefusedArchives refused = Guard(guard, files);
  return VsdCopyDir(box, target, files, console, geometry, local, refused);
}

int64_t RunVsdMode(int argc, char** argv, std::unique_ptr<i_dir> box, const Console& console,
                   const CopyGeometry& geometry, const DownloadGuard& guard) {
  if (std::strcmp(argv[12], "--vault") != 0) {
    throw std::invalid_argument(std::string("Incorrect arguments: ") + argv[12] +
                                " where --vault and the download's folder belong.");
  }
  WriteText(console.err, "Performing Vessadra operations...\n");
  LocalTarget local;
  local.made = std::make_shared<CreatedFiles>();
  try {
    std::unique_ptr<posix_dir> current;
    Common::Error e = OpenCurrentDir(current);
    if (e.Code() != 0) throw e;
    std::unique_ptr<rio_dir> dir(current->OpenDir(Widen(argv[13]).c_str()));
    ThrowIfError(*current);
    CheckTargetDirectory(argv[13]);
    if (dir == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("RunVsdMode"));
    const long nameMax = pathconf(argv[13], _PC_NAME_MAX);
    local.nameLimit = nameMax > 0 ? static_cast<size_t>(nameMax) : 0;
    local.folder = argv[13];
    std::unique_ptr<ro_dir> target =
        Backup::Online::CreateVsdDir(CreateOwnFilesDir(std::move(dir), local.made));
    int64_t bytes = 0;
    if (argc <= 14) {
      bytes = LockFiles(*box, *target, console, geometry, &local, guard);
    } else {
      std::vector<WString> names;
      for (int i = 14; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--file") != 0) {
          throw std::invalid_argument(std::string("Incorrect arguments: ") + argv[i] +
                                      " after the download's folder, where only --file NAME "
                                      "pairs may follow.");
        }
        if (i + 1 >= argc) throw std::invalid_argument("Too few arguments.");
        // A name that is not UTF-8 names no file of the box: left out, the
        // run would end "successfully" without the file asked for.
        WString name;
        if (!Common::Utf8ToWide(name, argv[i + 1])) throw std::invalid_argument(kFileNotUtf8);
        // An empty or blank name (a script's empty variable), "." or ".."
        // names no file: skipped, the run would say it completed with
        // nothing written.
        if (NamesNoFile(argv[i + 1])) {
          throw std::invalid_argument(std::string("Invalid file name \"") + argv[i + 1] +
                                      "\" after --file: it names no file of the box.");
        }
        // A name that is no backup file's (no .xml, .ybk, .meta or .jrnl
        // end: "Nope", "X.ybk.", "a/b") is never opened: left out, the run
        // would say it completed with nothing written. It ends the run as a
        // file the box does not hold does, before anything is opened.
        if (!IsUserFileName(name)) {
          throw Common::Error(Common::kErrToolFailure,
                              (u"The box holds no backup file " + name +
                               u": a download takes only files whose names end in .xml, .ybk, "
                               u".meta or .jrnl.")
                                  .c_str(),
                              OV_PLACE("RunVsdMode"));
        }
        names.push_back(name);
      }
      bytes = LockFiles(*box, names, *target, console, geometry, &local, guard);
    }
    box.reset();
    target.reset();
    current.reset();
    return bytes;
  } catch (const Common::Error& e) {
    // The target (and any archive it was writing) is closed by now; the
    // box's files are closed here, which releases their locks, and what was
    // left unfinished locally goes: only files this run made, and only
    // while they are still the files it made.
    box.reset();
    local.made->RemoveUnfinished();
    if (e.HasCode(kFileWriteError)) {
      WriteText(console.err,
                "\nFailed to complete the write operation. The target disk could have been "
                "detached or damaged.");
    }
    // The archive writer's "disk full" names no file: the reason line names
    // the folder that ran out of room.
    if (e.HasCode(kFileDiskFull)) {
      throw NamingError(u"The download's folder " + Widen(argv[13]) + u" has no room left", e,
                        OV_PLACE("RunVsdMode"));
    }
    throw;
  }
}

}  // namespace Tool
