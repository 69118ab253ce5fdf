// Backup and restore streams: the writer of an entry's common chunks and
// the restore processor that creates the entry again from them.
#include "file/backup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "file/backup_format.h"
#include "file/posix_requests.h"

using namespace BackupFormat;

// Turns a directory entry into a series of typed chunks and builds the entry again from such a
// series. Backup looks the entry up, opens its data if wanted and writes attributes, data, times
// and POSIX record in that order. Restore runs in DoRestore, which feeds each chunk to
// ProcessChunk; that creates the entry through a RestoreTarget and only remembers the settings,
// which DoRestore applies after the last chunk. The target carries the shared state: its kind is
// fixed by the first creating step, and its error stops the loop and makes its destructor remove
// an unfinished entry.
ChunkBuffer::~ChunkBuffer() = default;
ChunkBufferAllocator::~ChunkBufferAllocator() = default;
ChunkWriter::~ChunkWriter() = default;
ChunkSink::~ChunkSink() = default;
ChunkSource::~ChunkSource() = default;
BackupCallbacks::~BackupCallbacks() = default;

namespace {

// Data moves in pieces of this size.
constexpr uint64_t kPiece = 0x4000;

bool Canceled(BackupCallbacks* callbacks) {
  return callbacks != nullptr && callbacks->IsCanceled();
}

// The error taken out of a chunk writer.
Common::Error TakeWriterError(ChunkWriter& writer) {
  // The move may leave the slot in an unspecified state, so it is explicitly set back to no error.
  Common::Error e = std::move(writer.error);
  writer.error = Common::Error();
  return e;
}

// The error taken out of `object`, or `code` when it holds none.
Common::Error TakeOr(file_object& object, Common::ErrorCode code, const Common::ErrorPlace& place) {
  // The object's own error is preferred; the fallback makes sure that a null result without a
  // stored reason is still reported as a failure.
  Common::Error e = object.TakeError();
  return e ? e : MakeFileError(code, place);
}

// The POSIX entry record of an entry, built whole.
Common::Error BuildPosixRecord(i_dir::iterator& entry, std::vector<unsigned char>& out) {
  // Each branch sets head.size, sizes `out` to match and fills the part behind the head. The head
  // is encoded last, when its size is known and the buffer exists.
  PosixHead head;
  head.type = entry.GetFileType();
  head.uid = static_cast<uint32_t>(entry.GetUnixUser());
  head.gid = static_cast<uint32_t>(entry.GetUnixGroup());
  head.mode = static_cast<uint32_t>(entry.GetUnixPermissions());
  if (head.type == kFileTypeCharDevice || head.type == kFileTypeBlockDevice) {
    head.size = kPosixDeviceSize;
    out.assign(head.size, 0);
    Common::StoreLe32(out.data() + kPosixHeadSize, entry.GetDeviceMajor());
    Common::StoreLe32(out.data() + kPosixHeadSize + 4, entry.GetDeviceMinor());
  } else if (head.type == kFileTypeSymLink) {
    const char16_t* target = entry.GetSymLinkTarget();
    const std::u16string text = target != nullptr ? target : u"";
    // The length is stored in 16 bits, so 65535 units is the longest target that fits; the cast
    // below would cut a longer one.
    if (text.size() > 0xFFFF) return MakeFileError(kFileNotSupported, OV_PLACE("CommonBackupFile"));
    // A target of 5 units makes a record of 24 + 2 * 5 = 34 bytes. Behind the head come the unit
    // count and then the units, low byte first.
    head.size = static_cast<uint32_t>(24 + 2 * text.size());
    out.assign(head.size, 0);
    unsigned char* link = out.data() + kPosixHeadSize;
    Common::StoreLe16(link, static_cast<uint16_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) Common::StoreLe16(link + 2 + 2 * i, text[i]);
  } else {
    head.size = kPosixHeadSize;
    out.assign(head.size, 0);
  }
  EncodePosixHead(out.data(), head);
  return Common::Error();
}

}  // namespace

// The writer is local to this function, so the chunk has ended by the time the caller starts
// another one.
Common::Error WriteChunk(ChunkSink& sink, uint8_t kind, const void* payload, uint64_t size) {
  std::unique_ptr<ChunkWriter> writer = sink.CreateChunk(kind);
  if (writer == nullptr) return TakeOr(sink, kFileWriteError, OV_PLACE("WriteChunk"));
  std::unique_ptr<ChunkBuffer> buffer = writer->Allocate(size);
  if (buffer == nullptr || buffer->length < size)
    return MakeFileError(kFileNoMemory, OV_PLACE("WriteChunk"));
  // The guard lets an empty payload come with a null pointer, which memcpy does not allow even for
  // zero bytes.
  if (size != 0) std::memcpy(buffer->data + buffer->offset, payload, size);
  // A buffer larger than requested is accepted, so the length is cut to the payload to keep
  // surplus bytes out of the chunk.
  buffer->length = size;
  writer->Write(buffer);
  return TakeWriterError(*writer);
}

// With full reads, a source of 40000 bytes is written as 16384, 16384 and 7232 bytes, with
// Progress given 16384, 32768 and 40000; the next read returns 0 and ends the loop.
Common::Error BackupPlainStream(i_file& source, ChunkWriter& writer, BackupStreams& streams) {
  BackupCallbacks* callbacks = streams.callbacks;
  if (Canceled(callbacks)) return MakeFileError(kFileCanceled, OV_PLACE("BackupPlainStream"));
  uint64_t total = 0;
  bool written = false;
  for (;;) {
    // Each round needs a new buffer because Write may have taken the last one; a buffer not taken
    // is freed when the round ends.
    std::unique_ptr<ChunkBuffer> buffer = writer.Allocate(kPiece);
    if (buffer == nullptr) return MakeFileError(kFileNoMemory, OV_PLACE("BackupPlainStream"));
    uint64_t count = 0;
    source.Read(buffer->data + buffer->offset, buffer->length, count);
    if (source.InError()) return source.TakeError();
    if (count == 0) {
      // An empty file still gives one empty write, so its chunk exists.
      if (!written) {
        buffer->length = 0;
        writer.Write(buffer);
        return TakeWriterError(writer);
      }
      return Common::Error();
    }
    buffer->length = count;
    if (Canceled(callbacks)) return MakeFileError(kFileCanceled, OV_PLACE("BackupPlainStream"));
    writer.Write(buffer);
    if (writer.error) return TakeWriterError(writer);
    written = true;
    total += count;
    if (callbacks != nullptr) callbacks->Progress(total);
    if (Canceled(callbacks)) return MakeFileError(kFileCanceled, OV_PLACE("BackupPlainStream"));
  }
}

// Attributes go first because their directory bit makes the restore create a directory before a
// later chunk could lead to a regular file. The first failing step ends the backup of the entry.
Common::Error CommonBackupFile(i_file* source, i_dir::iterator* entry, BackupStreams& streams) {
  if (entry == nullptr) return MakeFileError(kFileOpenError, OV_PLACE("CommonBackupFile"));
  if (streams.sink == nullptr) return MakeFileError(kFileWriteError, OV_PLACE("CommonBackupFile"));
  ChunkSink& sink = *streams.sink;
  const bool data_only = (streams.flags & kBackupDataOnly) != 0;
  const uint32_t type = entry->GetFileType();
  Common::Error e;

  if (!data_only) {
    const int32_t reported = entry->GetDOSAttributes();
    // An entry that reports no attributes (-1) still gets its directory bit, since the restore
    // decides by it.
    const uint32_t attributes = reported != -1          ? static_cast<uint32_t>(reported)
                                : IsDirectoryType(type) ? kAttributeDirectory
                                                        : 0;
    unsigned char payload[4];
    Common::StoreLe32(payload, attributes);
    if ((e = WriteChunk(sink, kChunkAttributes, payload, sizeof payload))) return e;
  }
  if (source != nullptr) {
    // The writer's scope is this block, so the data chunk is ended before the times chunk is
    // created.
    std::unique_ptr<ChunkWriter> writer = sink.CreateChunk(kChunkData);
    if (writer == nullptr) return TakeOr(sink, kFileWriteError, OV_PLACE("CommonBackupFile"));
    if ((e = BackupPlainStream(*source, *writer, streams))) return e;
  }
  if (data_only) return Common::Error();

  const uint64_t modification = static_cast<uint64_t>(entry->GetModificationTime());
  const uint64_t creation = static_cast<uint64_t>(entry->GetCreationTime());
  // The restore reads 0 as no time, so two zeros would tell it nothing. One known time is enough
  // for a chunk, with the other left at 0.
  if (modification != 0 || creation != 0) {
    unsigned char payload[kTimesSize];
    EncodeTimes(payload, Times{modification, creation});
    if ((e = WriteChunk(sink, kChunkTimes, payload, sizeof payload))) return e;
  }
  // Special entries get a record even when their permissions are unknown (-1), because no other
  // chunk tells the restore their type; without it DoRestore would end by creating a regular file.
  if ((type >= kFileTypeCharDevice && type <= kFileTypeSymLink) ||
      entry->GetUnixPermissions() != -1) {
    std::vector<unsigned char> record;
    if ((e = BuildPosixRecord(*entry, record))) return e;
    if ((e = WriteChunk(sink, kChunkPosixEntry, record.data(), record.size()))) return e;
  }
  return Common::Error();
}

Common::Error CommonBackupFile(i_dir& dir, const char16_t* name, BackupStreams& streams) {
  std::unique_ptr<i_dir::iterator> entry(name != nullptr ? dir.GetIterator(name)
                                                         : dir.GetSelfIterator());
  if (entry == nullptr) return TakeOr(dir, kFileOpenError, OV_PLACE("CommonBackupFile"));
  std::unique_ptr<i_file> source;
  const uint32_t type = entry->GetFileType();
  // For the directory itself, for special entries and under kBackupNoData the source stays null,
  // and the other overload then writes no data chunk.
  if (name != nullptr && (type == kFileTypeRegular || type == 6) &&
      (streams.flags & kBackupNoData) == 0) {
    source.reset(dir.OpenI(entry.get(), true));
    if (source == nullptr) return TakeOr(dir, kFileOpenError, OV_PLACE("CommonBackupFile"));
  }
  Common::Error inner = CommonBackupFile(source.get(), entry.get(), streams);
  if (!inner) return Common::Error();
  const char16_t* path = dir.GetPath();
  const char16_t* entry_name = entry->GetName();
  Common::Error outer = Common::Error::WithParams(
      kFileBackupError, Common::MessageText(u"Error occurred while backing up."),
      OV_PLACE("CommonBackupFile"),
      {Common::ErrorParam::Wide("path", path != nullptr ? path : u""),
       Common::ErrorParam::Wide("name", entry_name != nullptr ? entry_name : u"")});
  outer.SetCause(inner);
  return outer;
}

namespace RestoreHelpers {

// The file is closed before its entry is removed. A kind of -1 means that no creating step
// succeeded, so there is nothing of this restore to remove. A directory stays, as it may have
// existed before. An error from Remove is taken out and dropped, so it cannot be mistaken for the
// failure of a later call on the directory.
RestoreTarget::~RestoreTarget() {
  file.reset();
  if (kind != -1 && kind != kFileTypeDirectory && error) {
    dir->Remove(name);
    dir->TakeError();
  }
}

// A regular file made for a data chunk and then a record of type directory, for example, end here
// with a corruption error instead of a second creation under the same name.
bool RestoreTarget::SameKindOrNone(int32_t wanted) {
  if (kind == -1 || kind == wanted) return true;
  error = MakeCorruptedError(OV_PLACE("MayCreate"), "an entry of another kind already created");
  return false;
}

ro_file* RestoreTarget::CreateFile() {
  return dir->Create(name, false, nullptr);
}

bool RestoreTarget::IsRealDirectory() {
  // A target that cannot be listed gives no way to examine the entry, so the answer is false and
  // MayCreateDirectory keeps its already-exists error.
  auto* listing = dynamic_cast<i_dir*>(dir);
  if (listing == nullptr) return false;
  std::unique_ptr<i_dir::iterator> entry(listing->GetIterator(name));
  // Empties the slot; otherwise the error of a failed lookup would be picked up by the next
  // TakeError on this directory and blamed on another step.
  listing->TakeError();
  return entry != nullptr && !entry->InError() && entry->GetFileType() == kFileTypeDirectory;
}

bool RestoreTarget::MayCreateDirectory() {
  if (!SameKindOrNone(kFileTypeDirectory)) return false;
  if (kind == kFileTypeDirectory) return true;
  dir->CreateDir(name, nullptr);
  error = dir->TakeError();
  if (error.Code() != 0 && error.Code() != kFileAlreadyExists) return false;
  // An existing entry is taken only when it is a directory itself: a link
  // planted in its place must not lead the restore elsewhere.
  if (error.Code() == kFileAlreadyExists && !IsRealDirectory()) return false;
  error = Common::Error();
  kind = kFileTypeDirectory;
  return true;
}

bool RestoreTarget::MayCreateFile() {
  if (!SameKindOrNone(kFileTypeRegular)) return false;
  if (kind == kFileTypeRegular) return true;
  std::unique_ptr<ro_file> created(CreateFile());
  // The directory's error counts even when a file came back. That file is then closed by its
  // unique_ptr and `kind` stays as it was.
  error = dir->TakeError();
  if (created == nullptr) {
    if (!error) error = MakeFileError(kFileCreateError, OV_PLACE("MayCreate"));
    return false;
  }
  if (error) return false;
  file = std::move(created);
  kind = kFileTypeRegular;
  return true;
}

bool RestoreTarget::MayCreateNode(FileType type, uint32_t mode, uint32_t major, uint32_t minor) {
  if (!SameKindOrNone(type)) return false;
  if (kind == static_cast<int32_t>(type)) return true;
  dir->CreateDeviceNode(name, type, mode, major, minor);
  error = dir->TakeError();
  if (error) return false;
  kind = type;
  return true;
}

bool RestoreTarget::MayCreateSymLink(const char16_t* target) {
  if (!SameKindOrNone(kFileTypeSymLink)) return false;
  if (kind == kFileTypeSymLink) return true;
  dir->CreateSymLink(name, target);
  error = dir->TakeError();
  if (error) return false;
  kind = kFileTypeSymLink;
  return true;
}

// The member pointer lets attributes and permissions share one error rule; SetUnixOwner repeats
// the rule because it passes two numbers.
void RestoreTarget::SettingStep(void (o_dir::*set)(const char16_t*, uint32_t), uint32_t value) {
  if (error) return;
  (dir->*set)(name, value);
  error = dir->TakeError();
  if (error.Code() == kFileNotSupported) error = Common::Error();
}

void RestoreTarget::SetDOSAttributes(uint32_t attributes) {
  SettingStep(&o_dir::SetDOSAttributes, attributes);
}

void RestoreTarget::SetUnixPermissions(uint32_t mode) {
  SettingStep(&o_dir::SetUnixPermissions, mode);
}

void RestoreTarget::SetUnixOwner(uint32_t uid, uint32_t gid) {
  if (error) return;
  dir->SetUnixOwner(name, uid, gid);
  error = dir->TakeError();
  if (error.Code() == kFileNotSupported) error = Common::Error();
}

void RestoreTarget::SetTimes(uint64_t a, uint64_t b, uint64_t c) {
  if (error) return;
  // A missing modification time is replaced by the creation time, and a missing access time by
  // that result: a = 0, b = 500, c = 0 gives 500 for all three.
  const uint64_t modification = a != 0 ? a : b;
  const uint64_t access = c != 0 ? c : modification;
  // Directories, links and device nodes have no open file here, so their times are set by name
  // through the directory.
  if (file == nullptr) {
    EntryTimesRequest request;
    request.code = IoctlCode::STME;
    request.name = name;
    request.modification = static_cast<int64_t>(modification);
    request.creation = static_cast<int64_t>(b);
    request.access = static_cast<int64_t>(access);
    dir->IOCTL(&request);
    error = dir->TakeError();
    if (error.Code() == kFileNotSupported) error = Common::Error();
  } else {
    FileTimesRequest request;
    request.code = IoctlCode::SFTM;
    request.modification = static_cast<int64_t>(modification);
    request.creation = static_cast<int64_t>(b);
    request.access = static_cast<int64_t>(access);
    file->IOCTL(&request);
    error = file->TakeError();
  }
}

RestoreChunkProcessor::~RestoreChunkProcessor() = default;

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(o_dir* dir, const char16_t* name)
    : target_(std::make_unique<RestoreTarget>(dir, name)) {}

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(std::unique_ptr<RestoreTarget> target)
    : target_(std::move(target)) {}

CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() = default;

Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file& /*chunk*/,
                                                              Common::ByteSpan /*header*/,
                                                              BackupCallbacks* /*callbacks*/) {
  return MakeFileError(kFileNotSupported, OV_PLACE("ProcessWinntStream"));
}

// Keeps owner and mode for DoRestore and creates the entry the type calls for. Only read and
// format errors are returned; a failed creating step leaves its error in the target, where
// DoRestore's loop finds it.
Common::Error CommonRestoreChunkProcessor::ProcessPosixRecord(i_file& chunk) {
  RestoreTarget& target = *target_;
  unsigned char head_bytes[kPosixHeadSize];
  Read(chunk, head_bytes, sizeof head_bytes);
  if (chunk.InError()) return target.error = chunk.TakeError();
  const PosixHead head = DecodePosixHead(head_bytes);
  // The record's own size is checked before anything is allocated for it.
  if (head.size < kPosixHeadSize || head.size > kPosixMaxSize)
    return target.error =
               MakeCorruptedError(OV_PLACE("ProcessChunk"), "POSIX record size out of range");
  record_size_ = head.size;
  record_type_ = head.type;
  record_uid_ = head.uid;
  record_gid_ = head.gid;
  record_mode_ = head.mode;
  // The lower bound checked above keeps this subtraction from wrapping. A record of just the head
  // leaves `extra` empty and skips the second read.
  std::vector<unsigned char> extra(head.size - kPosixHeadSize);
  if (!extra.empty()) {
    Read(chunk, extra.data(), extra.size());
    if (chunk.InError()) return target.error = chunk.TakeError();
  }
  switch (head.type) {
    case kFileTypeRegular:
    case 6:
      target.MayCreateFile();
      break;
    case kFileTypeCharDevice:
    case kFileTypeBlockDevice: {
      uint32_t major = 0, minor = 0;
      if (!DecodeDeviceNumbers(extra, major, minor))
        return target.error =
                   MakeCorruptedError(OV_PLACE("ProcessChunk"), "device record without numbers");
      target.MayCreateNode(static_cast<FileType>(head.type), head.mode, major, minor);
      break;
    }
    case kFileTypeFifo:
    case kFileTypeSocket:
      target.MayCreateNode(static_cast<FileType>(head.type), head.mode, 0, 0);
      break;
    case kFileTypeSymLink: {
      std::u16string link;
      if (!DecodeLinkTarget(extra, link))
        return target.error = MakeCorruptedError(OV_PLACE("ProcessChunk"), "link record cut short");
      target.MayCreateSymLink(link.c_str());
      break;
    }
    case kFileTypeDirectory:
      target.MayCreateDirectory();
      break;
    default:
      // An unknown type falls back to a regular file only when nothing exists yet; an entry made
      // by an earlier chunk is kept without a conflict of kinds.
      if (target.kind == -1) target.MayCreateFile();
  }
  return Common::Error();
}

Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t kind,
                                                        std::unique_ptr<i_file>& chunk,
                                                        BackupStreams& streams) {
  RestoreTarget& target = *target_;
  if (chunk == nullptr) return Common::Error();
  switch (kind) {
    case kChunkAttributes: {
      unsigned char payload[4];
      Read(*chunk, payload, sizeof payload);
      if (chunk->InError()) return target.error = chunk->TakeError();
      attributes_ = static_cast<int32_t>(Common::LoadLe32(payload));
      // This fixes the kind early: a data chunk that follows finds no open file and is skipped.
      if ((attributes_ & kAttributeDirectory) != 0) target.MayCreateDirectory();
      return Common::Error();
    }
    case kChunkWindowsStreams:
    case kChunkData: {
      // The failure is already in target.error, so returning success here loses nothing.
      if (target.kind == -1 && !target.MayCreateFile()) return Common::Error();
      if (target.file == nullptr) return Common::Error();  // a directory or special entry
      // RestoreWindowsStream takes ownership of the chunk, leaving `chunk` null, and gets this
      // processor for its ProcessWinntStream hook.
      target.error =
          kind == kChunkData
              ? RestorePlainStream(*chunk, *target.file, std::numeric_limits<int64_t>::max(),
                                   streams.callbacks)
              : RestoreWindowsStream(*this, std::move(chunk), *target.file, streams.callbacks);
      if (!target.error) {
        // Flushing now lets errors of delayed writes surface while the restore can still fail and
        // remove the file.
        target.file->Flush();
        target.error = target.file->TakeError();
      }
      return target.error;
    }
    case kChunkSecurity:
      // Security data is not applied. Before an entry exists the chunk is an error, which
      // DoRestore reports as kFileRecoverError; afterwards it is skipped.
      if (target.kind == -1)
        return target.error = MakeFileError(kFileNotSupported, OV_PLACE("ProcessChunk"));
      return Common::Error();
    case kChunkTimes: {
      if ((streams.flags & kBackupIgnoreTimes) != 0) return Common::Error();
      unsigned char payload[kTimesSize];
      Read(*chunk, payload, sizeof payload);
      if (chunk->InError()) return target.error = chunk->TakeError();
      Times times;
      DecodeTimes(payload, times);  // the payload is exactly the times' size
      // The times are only remembered, because writing a later data chunk would change the
      // modification time again.
      modification_time_ = times.modification;
      creation_time_ = times.creation;
      return Common::Error();
    }
    case kChunkPosixEntry:
      return ProcessPosixRecord(*chunk);
    default:
      return Common::Error();
  }
}

// Runs in two phases: chunks are applied until the source ends or an error appears, then the
// remembered settings are made on the finished entry.
Common::Error CommonRestoreChunkProcessor::DoRestore(BackupStreams& streams) {
  RestoreTarget& target = *target_;
  if (streams.source == nullptr)
    return target.error = MakeFileError(kFileReadError, OV_PLACE("DoRestore"));
  while (!target.error) {
    if (Canceled(streams.callbacks))
      return target.error = MakeFileError(kFileCanceled, OV_PLACE("DoRestore"));
    uint8_t kind = 0;
    std::unique_ptr<i_file> chunk = streams.source->NextChunk(kind);
    if (chunk == nullptr) {
      // A source that lost the rest of its chunks must not pass for complete.
      if (streams.source->InError()) target.error = streams.source->TakeError();
      break;
    }
    Common::Error e = ProcessChunk(kind, chunk, streams);
    // ProcessChunk can return success while the target holds an error, so an unconditional
    // assignment would erase that error.
    if (e) target.error = e;
  }
  // A stream without data, directory bit or POSIX record, such as that of a regular file saved
  // with kBackupNoData and unknown permissions, still yields an empty regular file.
  if (!target.error && target.kind == -1) target.MayCreateFile();
  if (!target.error) {
    if (attributes_ != -1) target.SetDOSAttributes(static_cast<uint32_t>(attributes_));
    if (modification_time_ != 0 || creation_time_ != 0)
      target.SetTimes(modification_time_, creation_time_, 0);
    if (record_size_ >= kPosixHeadSize) {
      // The owner comes before the permissions because on POSIX systems a change of owner can
      // clear the set-user-ID and set-group-ID bits of the mode.
      target.SetUnixOwner(record_uid_, record_gid_);
      target.SetUnixPermissions(record_mode_);
      // Answer 2 clears the error, and with it the reason for the target's destructor to remove
      // the entry.
      if (target.error && Ask4SecurityWriting(*this, streams) == 2) target.error = Common::Error();
    }
  }
  // Only the returned error is wrapped; target.error keeps the original, so the destructor still
  // sees a failure.
  if (target.error.Code() == kFileNotSupported) {
    Common::Error e = MakeFileError(kFileRecoverError, OV_PLACE("DoRestore"));
    e.SetCause(target.error);
    return e;
  }
  return target.error;
}

// A limit of 20000 gives reads of at most 16384 and then 3616 bytes. A source that ends before the
// limit is no error, and a limit of 0 copies nothing.
Common::Error RestorePlainStream(i_file& source, o_file& target, int64_t limit,
                                 BackupCallbacks* callbacks) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
  if (buffer == nullptr) return MakeFileError(kFileNoMemory, OV_PLACE("RestorePlainStream"));
  int64_t done = 0;
  while (done < limit) {
    if (Canceled(callbacks)) return MakeFileError(kFileCanceled, OV_PLACE("RestorePlainStream"));
    uint64_t count = 0;
    source.Read(buffer.get(), std::min<uint64_t>(limit - done, kPiece), count);
    if (source.InError()) return source.TakeError();
    if (count == 0) break;
    if (Canceled(callbacks)) return MakeFileError(kFileCanceled, OV_PLACE("RestorePlainStream"));
    Write(target, buffer.get(), count);
    if (target.InError()) return target.TakeError();
    done += static_cast<int64_t>(count);
    if (callbacks != nullptr) callbacks->Progress(count);
  }
  return Common::Error();
}

Common::Error RestoreWindowsStream(RestoreChunkProcessor& processor, std::unique_ptr<i_file> chunk,
                                   ro_file& target, BackupCallbacks* callbacks) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  i_file& source = *chunk;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
  if (buffer == nullptr) return MakeFileError(kFileNoMemory, OV_PLACE("RestoreWindowsStream"));
  // `position` is where the next write lands. It equals `end` after a written run and falls behind
  // it only through empty runs.
  int64_t position = 0;  // in the target
  int64_t end = 0;       // of the last data run
  auto corrupted = [](const char* reason) {
    return MakeCorruptedError(OV_PLACE("RestoreWindowsStream"), reason);
  };
  auto canceled = [] { return MakeFileError(kFileCanceled, OV_PLACE("RestoreWindowsStream")); };
  for (;;) {
    unsigned char header[kStreamHeaderSize];
    uint64_t count = 0;
    source.Read(header, sizeof header, count);
    if (source.InError()) return source.TakeError();
    // The chunk may end only between records; a header that is cut short is an error.
    if (count == 0) break;
    if (count < sizeof header)
      return MakeFileError(kFileEndOfFile, OV_PLACE("RestoreWindowsStream"));
    // The processor is offered each record first. Success means that it has consumed the record's
    // body. With kFileNotSupported it must have left `source` at the end of the header, since the
    // code below reads on from there.
    Common::Error e = processor.ProcessWinntStream(source, header, callbacks);
    if (!e) continue;
    if (e.Code() != kFileNotSupported) return e;

    StreamHeader stream;
    DecodeStreamHeader(header, stream);  // `header` is exactly the header's size
    const uint64_t size = stream.size;
    const uint32_t name_length = stream.name_length;
    uint64_t offset = 0;
    uint64_t run = 0;
    if (stream.id == kStreamData && name_length == 0) {
      // The offset stays 0, so the order check below refuses a data record that follows a run
      // ending beyond 0.
      run = size;
    } else if (stream.id == kStreamSparseBlock && name_length == 0) {
      if (size < 8) return corrupted("sparse block under 8 bytes");
      unsigned char bytes[8];
      Read(source, bytes, sizeof bytes);
      if (source.InError()) return source.TakeError();
      offset = Common::LoadLe64(bytes);
      // The size includes the 8 bytes of the offset: a record of size 108 carries 100 bytes of
      // data.
      run = size - 8;
    } else {
      // A stream this restore does not keep: read past its name and content.
      if (size > std::numeric_limits<uint64_t>::max() - name_length)
        return corrupted("stream size out of range");
      // The check above keeps the sum from wrapping, which would skip too little. A 10-byte name
      // with 40000 bytes of content is read as 16384, 16384 and 7242 bytes.
      for (uint64_t left = name_length + size; left > 0;) {
        if (Canceled(callbacks)) return canceled();
        const uint64_t n = std::min(left, kPiece);
        Read(source, buffer.get(), n);
        if (source.InError()) return source.TakeError();
        left -= n;
      }
      continue;
    }
    // Every run must lie after the previous one and inside a file's range.
    if (offset > static_cast<uint64_t>(kMax) || run > static_cast<uint64_t>(kMax) ||
        static_cast<int64_t>(offset) < end || run > static_cast<uint64_t>(kMax) - offset)
      return corrupted("data run backwards or out of range");
    // The checks above bound offset + run by the largest int64_t, so neither the sum nor the cast
    // can overflow.
    end = static_cast<int64_t>(offset + run);
    // An empty run writes nothing but has moved `end`, which is how a hole at the end of the file
    // is recorded.
    if (run == 0) continue;
    if (position < static_cast<int64_t>(offset)) {
      // The seek is relative: with `position` at 0x1000 and a run at 0x10000 it moves 0xF000
      // forward and leaves that gap unwritten.
      target.SeekRel(static_cast<int64_t>(offset) - position);
      if (target.InError()) return target.TakeError();
      position = static_cast<int64_t>(offset);
    }
    for (uint64_t left = run; left > 0;) {
      const uint64_t n = std::min(left, kPiece);
      if (Canceled(callbacks)) return canceled();
      Read(source, buffer.get(), n);
      if (source.InError()) return source.TakeError();
      if (Canceled(callbacks)) return canceled();
      Write(target, buffer.get(), n);
      if (target.InError()) return target.TakeError();
      if (callbacks != nullptr) callbacks->Progress(n);
      left -= n;
    }
    position = end;
  }
  // With `position` 0x1000 and `end` 0x3000, the seek moves 0x1FFF forward and the single zero
  // byte lands at 0x2FFF, giving a length of 0x3000.
  if (end > position) {
    // The file reaches its full length with a hole before its last byte.
    target.SeekRel(end - position - 1);
    if (!target.InError()) {
      const unsigned char zero = 0;
      Write(target, &zero, 1);
    }
    if (target.InError()) return target.TakeError();
  }
  return Common::Error();
}

// Without callbacks nobody can answer, so the restore goes on and the failed setting is ignored.
int Ask4SecurityWriting(RestoreChunkProcessor& /*processor*/, BackupStreams& streams) {
  if (streams.callbacks == nullptr) return 2;
  Common::Error question = MakeFileError(kFileSecurityError, OV_PLACE("Ask4SecurityWriting"));
  return streams.callbacks->Ask(question, WString());
}

}  // namespace RestoreHelpers
