// The download target directory and the image file that ignores Flush.
#include "tool/online/vsd_dir.h"

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/archive_factory.h"
#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "common/wstring.h"
#include "file/file_delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/outside_name.h"
#include "file/posix_dir.h"
#include "tool/online/hash_signed_stream.h"
#include "tool/online/journal_stream.h"

namespace Backup::Online {

namespace {

// The image is not finished by its own copy: the journal stream's Flush
// finishes the archive, so the image's Flush must not reach it.
class SkipFlushFile final : public ro_file_delegate_holder<std::shared_ptr<ro_file>> {
 public:
  using ro_file_delegate_holder::ro_file_delegate_holder;
  void Flush() override {}
};

// A file that only carries an error, for an archive that could not be made.
class FailedFile final : public ro_file {
 public:
  explicit FailedFile(const Common::Error& e) { SetError(e); }
  void Write(const void*, uint64_t, uint64_t& count) override { count = 0; }
  void Flush() override {}
  void Truncate(int64_t) override {}
  void LockExclusive(int64_t, int64_t, bool) override {}
  void Rewind() override {}
  int64_t Size() override { return 0; }
  int64_t Seek(int64_t) override { return 0; }
  int64_t SeekRel(int64_t) override { return 0; }
  int64_t SeekEnd(int64_t) override { return 0; }
  void Unlock(int64_t, int64_t) override {}
};

class VsdDir final : public ro_dir {
 public:
  explicit VsdDir(std::unique_ptr<rio_dir> inner) : inner_(std::move(inner)) {}
  ~VsdDir() override {
    pending_.reset();  // unflushed: the archive keeps only what it was given
    inner_.reset();
  }

  ro_file* Create(const char16_t* name, bool share, const AccessRights* rights) override;
  // The journal stream of the archive `image` (CreateJournalOf).
  ro_file* CreateJournalOf(const WString& image);

  ro_file* OpenO(const char16_t* /*name*/, bool /*share*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenO"));
  }
  void Remove(const char16_t* /*name*/) override { Refuse(kFileNotSupported, OV_PLACE("Remove")); }
  void Rename(const char16_t* /*old_name*/, const char16_t* /*new_name*/) override {
    Refuse(kFileNotSupported, OV_PLACE("Rename"));
  }
  void CreateDir(const char16_t* /*name*/, const AccessRights* /*rights*/) override {
    Refuse(kFileNotSupported, OV_PLACE("CreateDir"));
  }
  void RemoveDir(const char16_t* /*name*/) override {
    Refuse(kFileNotSupported, OV_PLACE("RemoveDir"));
  }
  ro_dir* OpenDirO(const char16_t* /*name*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenDirO"));
  }
  ro_dir* OpenDirOfFileO(const char16_t*& /*path*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenDirOfFileO"));
  }

 private:
  ro_file* CreateArchive(const WString& name);
  ro_file* CreatePlainFile(const char16_t* name, bool share, const AccessRights* rights);

  std::unique_ptr<rio_dir> inner_;
  WString archiveName_;                    // the last ".ybk" name created
  std::unique_ptr<ro_file> pending_;       // its journal stream, until claimed
  std::vector<unsigned char> onlineMeta_;  // always empty in the download
};

ro_file* VsdDir::CreateArchive(const WString& name) {
  archiveName_ = name;
  backupmedia::ArchiveWriterOptions options{};
  options.maxVolumeSize = 0x7FFFFFFFFFFFFFFF;
  std::unique_ptr<rio_file> writer =
      backupmedia::CreateMultiFileArchive(inner_.get(), name.c_str(), nullptr, options);
  // A new archive replaces the journal stream of an earlier one, unflushed.
  pending_.reset();
  if (writer == nullptr) {
    // The writer leaves no error behind when it cannot be made: report it
    // through the file, so the copy fails instead of writing nowhere.
    Common::Error e = inner_->TakeError();
    if (e.Code() == 0) {
      e = Common::Error::WithParams(
          kFileCreateError, Common::MessageText(u"The file cannot be created."),
          OV_PLACE("CreateArchive"), {Common::ErrorParam::Wide("name", name)});
    }
    return new FailedFile(e);
  }
  std::shared_ptr<HashSignedStream> signer =
      CreateHashSignedStream(std::shared_ptr<rio_file>(std::move(writer)));
  std::unique_ptr<Common::MemoryFile> journal = Common::CreateMemoryFile();
  pending_ = std::make_unique<VsdJournalStream>(std::move(journal), signer, onlineMeta_);
  return CreateSkipFlushFile(signer).release();
}

ro_file* VsdDir::Create(const char16_t* name, bool share, const AccessRights* rights) {
  if (name == nullptr) {
    SetFileError(kFileInvalidUsage, OV_PLACE("Create"));
    return nullptr;
  }
  const WString wanted(name);
  if (!CheckOutsideName(*this, wanted)) return nullptr;
  SetError(Common::Error());
  if (Common::IsImageName(wanted)) return CreateArchive(wanted);
  // The journal of the last archive by the one rule of the storage's names
  // (its kind letter's end, the storage's letter case).
  if (!archiveName_.empty() && Common::IsJournalOf(wanted, archiveName_)) return pending_.release();
  return CreatePlainFile(name, share, rights);
}

ro_file* VsdDir::CreateJournalOf(const WString& image) {
  SetError(Common::Error());
  if (archiveName_.empty() || image != archiveName_ || pending_ == nullptr) {
    // The archive is not the one waiting for its journal: its image was
    // never started here, or it has its journal already.
    SetError(Common::Error::WithParams(
        kFileInvalidUsage, Common::MessageText(u"The archive has no journal pending."),
        OV_PLACE("CreateJournalOf"), {Common::ErrorParam::Wide("name", image)}));
    return nullptr;
  }
  return pending_.release();
}

// A plain file of the download replaces a file of its name, but never
// writes through a symbolic link planted under it (O_NOFOLLOW). Over a
// directory of another kind (the download's own, which replaces nothing it
// did not make) the reason a file cannot be made comes out with the null
// result, so the caller can tell a file in the way from other failures.
ro_file* VsdDir::CreatePlainFile(const char16_t* name, bool share, const AccessRights* rights) {
  auto* local = dynamic_cast<posix_dir*>(inner_.get());
  if (local == nullptr) {
    ro_file* made = inner_->Create(name, share, rights);
    if (made == nullptr) error = inner_->TakeError();
    return made;
  }
  // As the directory's own Create, a failure stays in the directory.
  std::string path;
  if (!local->GetPath(path, name)) return nullptr;
  const int mode = rights != nullptr ? static_cast<int>(rights->mode) : 0644;
  return local->Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, share, mode);
}

}  // namespace

std::unique_ptr<ro_dir> CreateVsdDir(std::unique_ptr<rio_dir> local) {
  return std::make_unique<VsdDir>(std::move(local));
}

std::unique_ptr<ro_file> CreateJournalOf(ro_dir& target, const WString& image) {
  auto* archives = dynamic_cast<VsdDir*>(&target);
  if (archives == nullptr) {
    target.SetFileError(kFileNotSupported, OV_PLACE("CreateJournalOf"));
    return nullptr;
  }
  return std::unique_ptr<ro_file>(archives->CreateJournalOf(image));
}

std::unique_ptr<ro_file> CreateSkipFlushFile(std::shared_ptr<ro_file> target) {
  return std::make_unique<SkipFlushFile>(std::move(target));
}

}  // namespace Backup::Online
