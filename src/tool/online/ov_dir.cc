// The read-only directory over a local backup archive and its iterator.
#include "tool/online/ov_dir.h"

#include <utility>
#include <vector>

#include "archive/archive_name.h"
#include "archive/archive_reader.h"
#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "tool/online/framed_ri_file.h"

namespace Backup::Online {

namespace {

// Presents a local backup archive as a read-only directory that lists a journal and an image, and
// also opens the online metadata under this unlisted name. OpenOVasDir finds the archive among the
// volumes, by scanning or by a given name, and MakeOvDir derives the journal's name from it. Each
// OvDir::OpenI then opens the archive anew and wraps it in the frame that the name selects. Setup
// failures are thrown, while the directory and its iterator keep failures as their own error.
constexpr char16_t kOnlineParametersName[] = u"OV_parameters";

// The two listed names, in order: the journal, then the image.
using NamePair = std::vector<WString>;

// Stands on the first name from the start, and its end shows as kFileEndOfFile together with a
// null name. With two names, the second Next reaches the end.
class YbkIterator final : public i_dir::iterator {
 public:
  explicit YbkIterator(NamePair names) : names_(std::move(names)) {
    if (names_.empty()) SetFileError(kFileEndOfFile, OV_PLACE("Next"));
  }

  void Next() override {
    if (InError()) return;
    if (cursor_ < names_.size()) ++cursor_;
    if (cursor_ >= names_.size()) SetFileError(kFileEndOfFile, OV_PLACE("Next"));
  }
  const char16_t* GetName() override {
    return cursor_ < names_.size() ? names_[cursor_].c_str() : nullptr;
  }
  FileType GetFileType() override { return kFileTypeRegular; }
  file_identifier* GetIdentifier() override {
    SetFileError(kFileNotSupported, OV_PLACE("GetIdentifier"));
    return nullptr;
  }
  // The error set here stays on the iterator, so a later Next returns without moving; the same
  // holds for GetIdentifier.
  uint64_t Size() override {
    SetFileError(kFileNotSupported, OV_PLACE("Size"));
    return 0;
  }

 private:
  NamePair names_;
  size_t cursor_ = 0;
};

class OvDir final : public ri_dir {
 public:
  OvDir(std::unique_ptr<ri_dir> inner, NamePair names)
      : inner_(std::move(inner)), names_(std::move(names)) {}

  ri_file* OpenI(const char16_t* name, bool share) override;
  ri_file* OpenI(iterator* entry, bool share) override {
    // Only the entry's name is used, so the entry need not come from this directory's own
    // iterator.
    const char16_t* name = entry == nullptr ? nullptr : entry->GetName();
    if (name == nullptr) return Refuse(kFileNotFound, OV_PLACE("OpenI"));
    return OpenI(name, share);
  }
  ri_file* OpenI(const file_identifier* /*id*/, bool /*share*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenI"));
  }
  i_dir* OpenDir(const char16_t* /*name*/) override {
    return Refuse(kFileNotFound, OV_PLACE("OpenDir"));
  }
  i_dir* OpenDir(iterator* /*entry*/) override {
    return Refuse(kFileNotFound, OV_PLACE("OpenDir"));
  }
  i_dir* OpenDir(const file_identifier* /*id*/) override {
    return Refuse(kFileNotFound, OV_PLACE("OpenDir"));
  }
  i_dir* OpenDirOfFile(const char16_t*& /*path*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenDirOfFile"));
  }
  // The iterator gets its own copy of the names and does not refer back to this directory. The
  // caller has to delete it.
  iterator* GetIterator() override { return new YbkIterator(names_); }
  iterator* GetIterator(const char16_t* /*name*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("GetIterator"));
  }
  iterator* GetIterator(const file_identifier* /*id*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("GetIterator"));
  }
  iterator* GetSelfIterator() override {
    return Refuse(kFileNotSupported, OV_PLACE("GetSelfIterator"));
  }
  int32_t CompareDir(i_dir* /*other*/) override { return 2; }
  int32_t CompareIDs(const file_identifier* /*a*/, const file_identifier* /*b*/) override {
    SetFileError(kFileNotSupported, OV_PLACE("CompareIDs"));
    return 0;
  }

 private:
  std::unique_ptr<ri_dir> inner_;
  // Index 0 is the journal and index 1 the image, which is also the archive's name; OpenI relies
  // on this order.
  NamePair names_;
};

ri_file* OvDir::OpenI(const char16_t* name, bool /*share*/) {
  if (InError()) return nullptr;
  if (name == nullptr) return Refuse(kFileInvalidUsage, OV_PLACE("OpenI"));
  const WString& archive = names_[1];
  // The archive is opened before the requested name is looked at, so a missing archive is reported
  // even when the name is unknown too.
  std::unique_ptr<ri_file> content =
      backupmedia::OpenMultiFileArchive(inner_.get(), archive.c_str(), nullptr, error, true, 0);
  // The added cause tells a missing archive from the plain kFileNotFound set below for an unknown
  // name.
  if (error.Code() == kFileNotFound) {
    error.SetCause(MakeFileError(kFileCorrupted, OV_PLACE("OpenYbk")));
  }
  if (InError() || content == nullptr) {
    if (!InError()) SetFileError(kFileCorrupted, OV_PLACE("OpenYbk"));
    return nullptr;
  }
  const WString requested(name);
  std::unique_ptr<ri_file> frame;
  // The frame factories throw when the parts cannot be located, but callers of OpenI expect a null
  // pointer and an error on the directory. The content still held here is then closed on return.
  try {
    if (requested == kOnlineParametersName) {
      frame = OpenOnlineMetaFrame(content);
    } else if (requested == names_[0]) {
      frame = OpenJournalFrame(content);
    } else if (requested == archive) {
      frame = OpenImageFrame(content);
    } else {
      SetFileError(kFileNotFound, OV_PLACE("OpenI"));
    }
  } catch (const Common::Error& e) {
    SetError(e);
  }
  if (InError() || frame == nullptr) {
    // Gives a null frame without an error one of its own, so that a null result comes with a
    // reason.
    if (!InError()) SetFileError(kFileCorrupted, OV_PLACE("OpenI"));
    return nullptr;
  }
  return frame.release();
}

[[noreturn]] void Fail(const char* message, const Common::ErrorPlace& place) {
  throw Common::Error(1, message, place);
}

// Throws when `archive` is not the name of the archive that `first` named.
void CheckNoMoreArchives(const WString& first, const WString& archive) {
  if (archive != first) {
    Fail(
        "There are several Orvane backups in this directory. Please process them one by one or "
        "distribute them to separate directories.\n",
        OV_PLACE("CheckNoMoreArchives"));
  }
}

std::unique_ptr<ri_dir> MakeOvDir(std::unique_ptr<ri_dir> volumes, const WString& archive) {
  NamePair names{GetSatelliteFileName(archive), archive};
  return std::make_unique<OvDir>(std::move(volumes), std::move(names));
}

}  // namespace

WString GetArchiveName(i_dir* directory, const WString& name) {
  // The probe rewrites the last component in place, never making it longer.
  std::vector<char16_t> buffer(name.begin(), name.end());
  // The probe works on a terminated string in place. The result is read up to the first
  // terminator, so a shortened name comes out right.
  buffer.push_back(0);
  uint32_t volume = 0;
  Common::Error e = backupmedia::GetMultiFileArchiveName(directory, buffer.data(), volume);
  if (e.Code() != 0) throw e;
  return WString(buffer.data());
}

WString GetSatelliteFileName(const WString& archive) {
  // Six characters guarantee at least one in front of the kind letter, which is the fifth from the
  // end. For "setD.ybk" the size is 8 and index 3 holds 'D', so the disk ending is appended to the
  // whole name. Lower-case letters are refused.
  if (archive.size() < 6) Fail("Invalid file name.\n", OV_PLACE("GetSatelliteFileName"));
  // The ends every reader of a box expects of the kind (Common::JournalEndOf).
  const char16_t kind = archive[archive.size() - 5];
  if (kind == u'D') return archive + Common::kDiskJournalEnd;
  if (kind == u'F') return archive + Common::kFileJournalEnd;
  Fail("Cannot determine whether the backup is a disk backup or a file backup.",
       OV_PLACE("GetSatelliteFileName"));
}

// Takes the directory over for good: when this throws, the volumes are destroyed and not handed
// back.
std::unique_ptr<ri_dir> OpenOVasDir(std::unique_ptr<ri_dir> volumes) {
  std::unique_ptr<i_dir::iterator> entries(volumes->GetIterator());
  if (volumes->InError() || entries == nullptr) {
    Common::Error e = volumes->TakeError();
    if (e.Code() == 0) e = MakeFileError(kFileOpenError, OV_PLACE("OpenOVasDir"));
    throw e;
  }
  WString firstName;
  for (;;) {
    // An iterator error ends the search just like the end of the list, so both lead to the message
    // that no backup was found.
    const char16_t* name = entries->InError() ? nullptr : entries->GetName();
    if (name == nullptr) {
      Fail("No .ybk file of the Orvane backup is found. Cannot perform Orvane without it.",
           OV_PLACE("OpenOVasDir"));
    }
    if (Common::IsImageName(name)) {
      firstName = name;
      break;
    }
    entries->Next();
  }
  const WString first = GetArchiveName(volumes.get(), firstName);
  // Starts behind the first match, as the entries before it were not image names. Each further
  // image name is reduced to its archive name first, so several volumes of one backup pass as long
  // as they give the same name.
  for (entries->Next(); !entries->InError(); entries->Next()) {
    const char16_t* name = entries->GetName();
    if (name == nullptr) break;
    if (Common::IsImageName(name)) CheckNoMoreArchives(first, GetArchiveName(volumes.get(), name));
  }
  // Released while the directory it came from is still held here, before that directory moves into
  // the OvDir.
  entries.reset();
  return MakeOvDir(std::move(volumes), first);
}

// Naming the file settles which backup is meant, so other backups in the directory are not
// searched for or refused. Any volume name that GetArchiveName can resolve will do.
std::unique_ptr<ri_dir> OpenOVasDir(std::unique_ptr<ri_dir> volumes, const WString& name) {
  if (!Common::IsImageName(name)) {
    Fail("It is not a valid .ybk file of the Orvane backup.", OV_PLACE("OpenOVasDir"));
  }
  const WString archive = GetArchiveName(volumes.get(), name);
  return MakeOvDir(std::move(volumes), archive);
}

}  // namespace Backup::Online
