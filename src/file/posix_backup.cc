// POSIX entry backup and restore: extended attributes and inode flags on
// top of the common chunks, and a restore target that never follows a
// symbolic link planted where the entry is to be made.
#include "file/posix_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <memory>

#include "file/backup_format.h"
#include "file/file_flags.h"
#include "file/outside_name.h"
#include "file/posix_dir.h"
#include "file/posix_file_error.h"
#include "file/posix_requests.h"

using namespace BackupFormat;

namespace {

// How often a list or value that changes while it is read is read again.
constexpr int kReadAttempts = 16;

// The one attribute that the kernel drops when the owner changes; the
// restore sets it again after the owner.
constexpr const char* kCapabilityAttribute = "security.capability";

Common::Error TakeOr(file_object& object, Common::ErrorCode code, const Common::ErrorPlace& place) {
  Common::Error e = object.TakeError();
  return e ? e : MakeFileError(code, place);
}

// Writes one record of a kind-7 chunk for attribute `name` of `path`. An
// attribute that vanished since the listing is skipped; a value that grew
// is read again.
Common::Error BackupAttribute(ChunkWriter& writer, const char* path, const char* name) {
  const size_t name_length = strlen(name);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    Common::Error e;
    ssize_t length = 0;
    GetXattr(e, path, name, nullptr, 0, length);
    if (length < 0) return errno == ENODATA ? Common::Error() : e;
    if (static_cast<uint64_t>(length) > kXattrMaxValue)
      return MakeFileError(kFileReadError, OV_PLACE("GetXattr"));
    std::unique_ptr<ChunkBuffer> buffer =
        writer.Allocate(kXattrHeadSize + name_length + 1 + static_cast<uint64_t>(length));
    if (buffer == nullptr) return MakeFileError(kFileNoMemory, OV_PLACE("GetXattr"));
    unsigned char* record = buffer->data + buffer->offset;
    ssize_t got = 0;
    GetXattr(e, path, name, record + kXattrHeadSize + name_length + 1, static_cast<size_t>(length),
             got);
    if (got < 0) {
      if (errno == ERANGE) continue;
      if (errno == ENODATA) return Common::Error();
      return e;
    }
    EncodeXattrHead(record,
                    XattrHead{static_cast<uint16_t>(name_length + 1), static_cast<uint64_t>(got)});
    memcpy(record + kXattrHeadSize, name, name_length + 1);
    buffer->length = kXattrHeadSize + name_length + 1 + static_cast<uint64_t>(got);
    writer.Write(buffer);
    Common::Error written = std::move(writer.error);
    writer.error = Common::Error();
    return written;
  }
  return MakeFileError(kFileReadError, OV_PLACE("GetXattr"));
}

// The restore target of a local directory: the regular file is created
// with O_NOFOLLOW, and an existing directory is accepted only when lstat
// says it is one.
class PosixRestoreTarget final : public RestoreHelpers::RestoreTarget {
 public:
  PosixRestoreTarget(posix_dir& dir, const char16_t* name, std::string path)
      : RestoreTarget(&dir, name), local_(dir), path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

 protected:
  ro_file* CreateFile() override {
    return local_.Open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, false, 0644);
  }
  bool IsRealDirectory() override {
    struct stat st;
    return lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  posix_dir& local_;
  std::string path_;
};

class PosixRestoreChunkProcessor final : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir& dir, const char16_t* name, std::string path)
      : CommonRestoreChunkProcessor(std::make_unique<PosixRestoreTarget>(dir, name, path)),
        local_(dir),
        path_(std::move(path)) {
    const char16_t* dir_path = dir.GetPath();
    if (dir_path != nullptr) directory_path_ = dir_path;
    entry_name_ = name;
  }

  Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& chunk,
                             BackupStreams& streams) override {
    if (directory_path_.empty()) return MakeFileError(kFileReadError, OV_PLACE("ProcessChunk"));
    Common::Error e = CommonRestoreChunkProcessor::ProcessChunk(kind, chunk, streams);
    if (e || chunk == nullptr) return e;
    if (kind == kChunkInodeFlags) return ReadInodeFlags(*chunk);
    if (kind != kChunkExtendedAttributes) return Common::Error();
    RestoreHelpers::RestoreTarget& target = Target();
    // Attributes belong to the entry this restore made, never to one that
    // happened to be there: an entry without a creating chunk so far
    // becomes a regular file first, as it would at the end.
    if (target.error || (target.kind == -1 && !target.MayCreateFile())) return Common::Error();
    return RestoreAttributes(*chunk);
  }

  Common::Error DoRestore(BackupStreams& streams) override {
    Common::Error e = CommonRestoreChunkProcessor::DoRestore(streams);
    if (e) return e;
    RestoreHelpers::RestoreTarget& target = Target();
    if (!capability_.empty() && target.kind != kFileTypeSymLink) {
      e = SetXattr(path_.c_str(), kCapabilityAttribute, capability_.data(), capability_.size());
      if (e) return e;
    }
    if (flags_ != 0 && (target.kind == kFileTypeRegular || target.kind == kFileTypeDirectory))
      ApplyInodeFlags(target);
    return Common::Error();
  }

 private:
  Common::Error ReadInodeFlags(i_file& chunk) {
    unsigned char payload[4];
    Read(chunk, payload, sizeof payload);
    if (chunk.InError()) return Target().error = chunk.TakeError();
    flags_ = Common::LoadLe32(payload);
    return Common::Error();
  }

  Common::Error RestoreAttributes(i_file& chunk) {
    for (;;) {
      unsigned char head[kXattrHeadSize];
      uint64_t count = 0;
      chunk.Read(head, sizeof head, count);
      if (chunk.InError()) return chunk.TakeError();
      if (count == 0) return Common::Error();
      if (count != sizeof head) return MakeFileError(kFileEndOfFile, OV_PLACE("ProcessChunk"));
      XattrHead record;
      DecodeXattrHead(head, record);  // `head` is exactly the header's size
      const uint16_t name_length = record.name_length;
      const uint64_t value_length = record.value_length;
      // Both lengths are checked before anything is allocated for them.
      if (name_length == 0)
        return MakeCorruptedError(OV_PLACE("ProcessChunk"), "attribute name length 0");
      if (value_length > kXattrMaxValue)
        return MakeCorruptedError(OV_PLACE("ProcessChunk"), "attribute value over 64 KiB");
      std::string name(name_length, '\0');
      Read(chunk, name.data(), name_length);
      std::string value(value_length, '\0');
      if (!chunk.InError()) Read(chunk, value.data(), value_length);
      if (chunk.InError()) return chunk.TakeError();
      name.resize(strnlen(name.c_str(), name_length));
      if (name == kCapabilityAttribute) capability_ = value;
      Common::Error e = SetXattr(path_.c_str(), name.c_str(), value.data(), value.size());
      if (e && !(e.Code() == kFileNotSupported && name == "security.selinux")) return e;
    }
  }

  // Sets the inode flags the backup recorded. Like their reading on backup,
  // a failure here is not reported: many file systems know no such flags.
  void ApplyInodeFlags(RestoreHelpers::RestoreTarget& target) {
    FileFlagsRequest request;
    request.code = IoctlCode::SUFL;
    request.flags = flags_;
    if (target.file != nullptr) {
      target.file->IOCTL(&request);
      target.file->TakeError();
      return;
    }
    std::unique_ptr<posix_file> entry(
        local_.Open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY, true, 0));
    local_.TakeError();
    if (entry == nullptr) return;
    entry->IOCTL(&request);
    entry->TakeError();
  }

  posix_dir& local_;
  std::string path_;        // the entry's narrow path
  WString directory_path_;  // empty when the directory reports none
  WString entry_name_;
  uint32_t flags_ = 0;      // from kind 8; 0 = none
  std::string capability_;  // the value of "security.capability", when restored
};

}  // namespace

bool GetXAttrNameList(const char* path, std::vector<std::string>& names, Common::Error& error) {
  names.clear();
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t size = llistxattr(path, nullptr, 0);
    if (size < 0) {
      MakePosixFileError(error, kFileNotSupported,
                         Common::MessageText(FileErrorMessage(kFileNotSupported)), path, nullptr,
                         OV_PLACE("GetXAttrNameList"));
      return true;
    }
    if (size == 0) return true;
    std::string list(static_cast<size_t>(size), '\0');
    const ssize_t got = llistxattr(path, list.data(), list.size());
    if (got == size) {
      for (size_t start = 0; start < list.size();) {
        const size_t end = list.find('\0', start);
        const size_t stop = end == std::string::npos ? list.size() : end;
        if (stop > start) names.emplace_back(list, start, stop - start);
        start = stop + 1;
      }
      return true;
    }
    if (got < 0 && errno != ERANGE) {
      MakePosixFileError(error, kFileNotSupported,
                         Common::MessageText(FileErrorMessage(kFileNotSupported)), path, nullptr,
                         OV_PLACE("GetXAttrNameList"));
      return true;
    }
    // The list changed between the two calls: read it again.
  }
  error = MakeFileError(kFileReadError, OV_PLACE("GetXAttrNameList"));
  return false;
}

void GetXattr(Common::Error& error, const char* path, const char* name, void* buffer, size_t size,
              ssize_t& length) {
  length = lgetxattr(path, name, buffer, size);
  if (length < 0) {
    const int saved = errno;
    MakePosixFileError(error, kFileReadError, Common::MessageText(FileErrorMessage(kFileReadError)),
                       path, name, OV_PLACE("GetXattr"));
    errno = saved;
  }
}

Common::Error SetXattr(const char* path, const char* name, const void* value, size_t length) {
  Common::Error e;
  if (lsetxattr(path, name, value, length, 0) != 0)
    MakePosixFileError(e, kFileWriteError, Common::MessageText(FileErrorMessage(kFileWriteError)),
                       path, name, OV_PLACE("SetXattr"));
  return e;
}

Common::Error PosixBackupEntry(posix_dir& dir, BackupStreams& streams, const char16_t* name) {
  Common::Error e = CommonBackupFile(dir, name, streams);
  if (e) return e;
  std::unique_ptr<i_dir::iterator> entry(name != nullptr ? dir.GetIterator(name)
                                                         : dir.GetSelfIterator());
  if (entry == nullptr) return TakeOr(dir, kFileOpenError, OV_PLACE("PosixBackupEntry"));
  const char16_t* entry_name = name != nullptr ? name : u".";
  std::string path;
  if (!dir.GetPath(path, entry_name))
    return TakeOr(dir, kFileOpenError, OV_PLACE("PosixBackupEntry"));
  if (streams.sink == nullptr) return MakeFileError(kFileWriteError, OV_PLACE("PosixBackupEntry"));

  std::unique_ptr<ChunkWriter> writer = streams.sink->CreateChunk(kChunkExtendedAttributes);
  if (writer == nullptr)
    return TakeOr(*streams.sink, kFileWriteError, OV_PLACE("PosixBackupEntry"));
  std::vector<std::string> names;
  Common::Error listing;
  if (!GetXAttrNameList(path.c_str(), names, listing)) return listing;
  for (const std::string& attribute : names) {
    if ((e = BackupAttribute(*writer, path.c_str(), attribute.c_str()))) return e;
  }
  writer.reset();

  const uint32_t type = entry->GetFileType();
  if (type == kFileTypeRegular || type == kFileTypeDirectory) {
    uint32_t flags = 0;
    if (!GetFileSystemFlags(&dir, entry_name, flags) && flags != 0) {
      unsigned char payload[4];
      Common::StoreLe32(payload, flags);
      WriteChunk(*streams.sink, kChunkInodeFlags, payload, sizeof payload);
      streams.sink->TakeError();
    }
  }
  return Common::Error();
}

Common::Error PosixRestoreEntry(posix_dir& dir, BackupStreams& streams, const char16_t* name) {
  if (name != nullptr && !CheckOutsideName(dir, name)) return dir.TakeError();
  const char16_t* entry_name = name != nullptr ? name : u".";
  std::string path;
  if (!dir.GetPath(path, entry_name))
    return TakeOr(dir, kFileOpenError, OV_PLACE("PosixRestoreEntry"));
  PosixRestoreChunkProcessor processor(dir, entry_name, path);
  return processor.DoRestore(streams);
}
