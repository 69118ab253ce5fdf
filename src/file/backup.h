// Backup and restore streams of directory entries.
//
// The backup stream of one entry is a sequence of typed chunks
// (backup_format.h) carrying its attributes, data, times and POSIX
// description; a POSIX directory adds its extended attributes and inode
// flags (posix_backup.h). CommonBackupFile writes an entry's common chunks
// into a ChunkSink; a restore processor takes the chunks of one entry from a
// ChunkSource in order and creates the entry again in a target directory.
//
// How chunks are framed and stored between backup and restore is the
// business of the sink and source the caller supplies. A POSIX directory
// offers both sides through its IOCTL codes "BKUP" and "RSTR"
// (BackupRequest).
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_order.h"
#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "file/dir_iterator.h"
#include "file/file.h"

// One block of chunk payload: its content is the `length` bytes at
// data + offset. The filler writes there and may lower the length.
class ChunkBuffer {
 public:
  virtual ~ChunkBuffer();
  unsigned char* data = nullptr;
  uint64_t length = 0;
  uint64_t offset = 0;
};

class ChunkBufferAllocator {
 public:
  virtual ~ChunkBufferAllocator();
  // A buffer whose length is `size`; null when memory runs out.
  virtual std::unique_ptr<ChunkBuffer> Allocate(uint64_t size) = 0;
};

// Writes the payload of one chunk; destroying the writer ends the chunk.
class ChunkWriter : public ChunkBufferAllocator {
 public:
  ~ChunkWriter() override;
  // Appends the buffer's content. The writer may take the buffer; one still
  // held afterwards is destroyed by the caller. Failures go to `error`,
  // which the caller examines after every call.
  virtual void Write(std::unique_ptr<ChunkBuffer>& buffer) = 0;
  Common::Error error;
};

// Where a backup puts its chunks; its error slot says why a chunk could not
// be started.
class ChunkSink : public virtual file_object {
 public:
  ~ChunkSink() override;
  // A writer for a new chunk of `kind`; null on failure.
  virtual std::unique_ptr<ChunkWriter> CreateChunk(uint8_t kind) = 0;
};

// Where a restore takes its chunks from. After the last chunk NextChunk
// returns null; a source that could not deliver the rest of its chunks
// says so in its error slot, and the restore then fails with that error.
class ChunkSource : public virtual file_object {
 public:
  ~ChunkSource() override;
  // The next chunk's payload as a file, and its kind; null after the last.
  virtual std::unique_ptr<i_file> NextChunk(uint8_t& kind) = 0;
};

// The caller's progress display, cancel button and questions.
class BackupCallbacks {
 public:
  virtual ~BackupCallbacks();
  // Backup: bytes of the data stream so far; restore: bytes of each piece written.
  virtual void Progress(uint64_t bytes) = 0;
  virtual bool IsCanceled() = 0;
  // Asks what to do about `error`; 2 means go on as if it had not happened.
  virtual int Ask(const Common::Error& error, const WString& text) = 0;
};

enum BackupFlags : uint32_t {
  kBackupIgnoreTimes = 0x2,  // a restore ignores times chunks
  kBackupNoData = 0x4,       // a backup does not read the entry's data
  kBackupDataOnly = 0x8,     // a backup writes no attributes, times or POSIX record
};

// What a backup or restore works with. The pointers are not owned.
struct BackupStreams {
  ChunkSink* sink = nullptr;             // backup
  ChunkSource* source = nullptr;         // restore
  BackupCallbacks* callbacks = nullptr;  // may be null: no progress, no cancel, no questions
  uint32_t flags = 0;                    // BackupFlags
};

// "BKUP" and "RSTR": back up or restore one entry of a directory.
struct BackupRequest : IoctlRequest {
  BackupStreams streams;
  const char16_t* name = nullptr;  // null for the directory itself
};

// Writes one whole chunk of `kind` holding `size` bytes of `payload`.
Common::Error WriteChunk(ChunkSink& sink, uint8_t kind, const void* payload, uint64_t size);

// Backs up the named entry of `dir`, or `dir` itself when `name` is null.
// Any failure is wrapped in 0x40019 (kFileBackupError) "Error occurred while backing up." with
// the parameters "path" and "name".
Common::Error CommonBackupFile(i_dir& dir, const char16_t* name, BackupStreams& streams);
// Writes the common chunks of the entry `entry` describes, with its data
// read from `source` when there is one.
Common::Error CommonBackupFile(i_file* source, i_dir::iterator* entry, BackupStreams& streams);
// Copies `source` into one chunk in pieces of 16 KiB.
Common::Error BackupPlainStream(i_file& source, ChunkWriter& writer, BackupStreams& streams);

namespace RestoreHelpers {

// What a restore has made so far in its target directory, and the last
// error. Destroying it closes the created file and, after a failure,
// removes the created entry unless it is a directory.
class RestoreTarget {
 public:
  RestoreTarget(o_dir* dir, const char16_t* name) : dir(dir), name(name) {}
  virtual ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  // The creating steps. Each answers true when the entry of that kind exists
  // now (also when it was made before), false with the target's error set.
  bool MayCreateDirectory();
  bool MayCreateFile();
  bool MayCreateNode(FileType type, uint32_t mode, uint32_t major, uint32_t minor);
  bool MayCreateSymLink(const char16_t* target);

  // The setting steps: nothing when the target holds an error; 0x4000E (kFileNotSupported)
  // from the directory counts as done.
  void SetDOSAttributes(uint32_t attributes);
  void SetUnixOwner(uint32_t uid, uint32_t gid);
  void SetUnixPermissions(uint32_t mode);
  // Access = c, or the modification time when c is 0.
  void SetTimes(uint64_t a, uint64_t b, uint64_t c);

  int32_t kind = -1;  // -1 nothing yet, 0 regular file, 128 directory, 1 to 5 special
  o_dir* const dir;
  const char16_t* const name;  // the caller's text, kept by pointer
  std::unique_ptr<ro_file> file;
  Common::Error error;

 protected:
  // Creates (or truncates) the regular file; null with the error in `dir`.
  virtual ro_file* CreateFile();
  // After "already exists": true when the entry is a directory itself and
  // not, for instance, a symbolic link to one.
  virtual bool IsRealDirectory();

 private:
  // False with 0x4000D (kFileCorrupted) when an entry of another kind was created already.
  bool SameKindOrNone(int32_t wanted);
  void SettingStep(void (o_dir::*)(const char16_t*, uint32_t), uint32_t value);
};

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor();
  // Applies one chunk; `chunk` may be taken.
  virtual Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& chunk,
                                     BackupStreams& streams) = 0;
  // Takes every chunk from the source and finishes the entry.
  virtual Common::Error DoRestore(BackupStreams& streams) = 0;
  // A hook for the Windows backup-stream records of kind 2; `header` holds
  // the record's header as read.
  virtual Common::Error ProcessWinntStream(i_file& chunk, Common::ByteSpan header,
                                           BackupCallbacks* callbacks) = 0;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  // Restores into entry `name` of `dir`; both must outlive the processor.
  CommonRestoreChunkProcessor(o_dir* dir, const char16_t* name);
  ~CommonRestoreChunkProcessor() override;

  Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& chunk,
                             BackupStreams& streams) override;
  Common::Error DoRestore(BackupStreams& streams) override;
  // 0x4000E (kFileNotSupported) for every record: they are handled by RestoreWindowsStream.
  Common::Error ProcessWinntStream(i_file& chunk, Common::ByteSpan header,
                                   BackupCallbacks* callbacks) override;

  RestoreTarget& Target() { return *target_; }

 protected:
  // For processors that bring their own kind of target.
  explicit CommonRestoreChunkProcessor(std::unique_ptr<RestoreTarget> target);

 private:
  Common::Error ProcessPosixRecord(i_file& chunk);

  uint64_t modification_time_ = 0;  // from kind 5; 0 = none
  uint64_t creation_time_ = 0;
  int32_t attributes_ = -1;   // from kind 1; -1 = none
  uint32_t record_size_ = 0;  // the kind-6 head; size 0 = no record
  uint32_t record_type_ = 0;
  uint32_t record_uid_ = 0;
  uint32_t record_gid_ = 0;
  uint32_t record_mode_ = 0;
  std::unique_ptr<RestoreTarget> target_;
};

// Copies at most `limit` bytes of `source` to `target` in 16 KiB pieces.
Common::Error RestorePlainStream(i_file& source, o_file& target, int64_t limit,
                                 BackupCallbacks* callbacks);
// Writes the data and sparse-block records of a kind-2 chunk into `target`,
// leaving holes where the records leave gaps.
Common::Error RestoreWindowsStream(RestoreChunkProcessor& processor, std::unique_ptr<i_file> chunk,
                                   ro_file& target, BackupCallbacks* callbacks);
// Asks the callbacks about a failed final setting; 2 without callbacks.
int Ask4SecurityWriting(RestoreChunkProcessor& processor, BackupStreams& streams);

}  // namespace RestoreHelpers
