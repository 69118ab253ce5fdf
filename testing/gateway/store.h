// The simulator's file store: storage files keyed by (name, suffix), kept
// in a directory so that a second run against the same directory sees what
// the first one stored.
//
// Names and suffixes are compared as the storage compares them, without
// regard to letter case (Common::SameStorageName): a file keeps the
// spelling it was made with, and any spelling of it reaches it.
//
// Layout of the store directory: per file "<stem>.data" (the bytes) and
// "<stem>.meta" (text: the name and suffix in hexadecimal, the last change
// time in microseconds, the data file as the store last left it and the
// ranges made sparse). The stem is a hash of the case-folded name and
// suffix, so any byte string can be a name. Replace streams write a
// "replace-*.tmp" file that is renamed over the data file when it commits.
//
// The store directory is the storage: a data file that another process
// changed (a test standing in for another writer of the account) is a
// changed file, as a real storage's would be after any write. The store
// knows each data file as it last left it (inode, size, change time); the
// next look at a file that finds its data file otherwise (Find, a listing,
// or opening the store again) takes its size from the data file and stamps
// it with the current time, at least a millisecond after its last stamp, so
// that a client comparing stamps at the protocol's resolution sees it move.
// A change inside the file system's tick of the store's own last write (a
// few milliseconds), at the same size and inode, goes unseen.
//
// The store is not thread-safe: the gateway calls it with its state mutex
// held, except for writes into a Replace staging file, which is private to
// one stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/storage_name.h"

namespace GatewaySim {

// A file of the store: its name and suffix (UTF-8), compared as the
// storage compares names.
struct FileKey {
  std::string name;
  std::string suffix;
  bool operator<(const FileKey& other) const {
    const std::string a = Common::FoldStorageName(std::string_view(name));
    const std::string b = Common::FoldStorageName(std::string_view(other.name));
    if (a != b) return a < b;
    return Common::FoldStorageName(std::string_view(suffix)) <
           Common::FoldStorageName(std::string_view(other.suffix));
  }
  bool operator==(const FileKey& other) const {
    return Common::SameStorageName(std::string_view(name), std::string_view(other.name)) &&
           Common::SameStorageName(std::string_view(suffix), std::string_view(other.suffix));
  }
};

using Range = std::pair<uint64_t, uint64_t>;  // [first, second)

// A data file as the store last left it.
struct DataSeal {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t change_ns = 0;  // the file system's change time (st_ctim)
  bool operator==(const DataSeal&) const = default;
};

struct FileState {
  uint64_t mtime_us = 0;         // last change, microseconds since the epoch
  uint64_t size = 0;             // logical size
  std::vector<Range> holes;      // sorted, disjoint, inside [0, size)
  std::optional<DataSeal> seal;  // unknown for a store written before seals
};

// A Replace stream's new content, written aside and committed at its end.
class ReplaceStaging {
 public:
  ~ReplaceStaging();  // removes the staging file unless committed
  ReplaceStaging(const ReplaceStaging&) = delete;
  ReplaceStaging& operator=(const ReplaceStaging&) = delete;

  bool Write(const uint8_t* data, size_t n);
  uint64_t size() const { return size_; }

 private:
  friend class Store;
  ReplaceStaging(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static constexpr uint64_t kWriteBehindBytes = 8u << 20;
  int fd_;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t unsubmitted_ = 0;  // written since the last write-back was started
};

class Store {
 public:
  // Opens (creating when missing) the store directory and loads its index.
  bool Open(const std::string& dir, std::string* error);
  const std::string& dir() const { return dir_; }

  // The file, restamped first when its data file was changed by another
  // process.
  const FileState* Find(const FileKey& key);
  // Every file, each restamped first when its data file was changed by
  // another process.
  const std::map<FileKey, FileState>& files();
  // Sum of the logical sizes of the files whose suffix is the given one, or
  // of all files for an empty suffix; and their number.
  uint64_t UsedBytes(const std::string& suffix) const;
  uint64_t FileCount(const std::string& suffix) const;

  // Bytes of [offset, offset + n) of a file; n must lie inside the file.
  bool Read(const FileKey& key, uint64_t offset, size_t n, std::vector<uint8_t>* out) const;
  // Appends to an existing file and stamps it with the current time.
  bool Append(const FileKey& key, const uint8_t* data, size_t n);
  // Writes the metadata of a file after a stream of appends.
  bool Persist(const FileKey& key);
  // Makes an empty file, or empties an existing one.
  bool CreateEmpty(const FileKey& key);
  bool Remove(const FileKey& key);
  // Moves a file to another key, replacing what that key held.
  bool Rename(const FileKey& from, const FileKey& to);
  // Exchanges the contents (bytes and sparse ranges) of two files.
  bool Swap(const FileKey& a, const FileKey& b);
  // Rewrites every byte of a file (each inverted) at the same size, as a
  // replace by another client would, and stamps it with the current time.
  bool Rewrite(const FileKey& key);
  // Makes the given ranges sparse: their bytes read as zero afterwards.
  bool AddHoles(const FileKey& key, const std::vector<Range>& ranges);

  std::unique_ptr<ReplaceStaging> BeginReplace();
  // Makes the staged content the file's content (creating the file).
  bool CommitReplace(const FileKey& key, std::unique_ptr<ReplaceStaging> staging);

  // Size occupied by a file: its blocks that are not wholly inside a hole.
  static uint64_t PhysicalSize(const FileState& file, uint32_t block_size);
  // One value per fragment from the fragment that holds the offset to the
  // end of the file (at most max_count): the number of blocks of the
  // fragment that hold data, 0 for a fragment that is all hole.
  static std::vector<uint32_t> AllocationWords(const FileState& file, uint64_t offset,
                                               uint32_t fragment_size, uint32_t block_size,
                                               size_t max_count);

  // Microseconds since the epoch, the wire unit of times.
  static uint64_t NowMicros();

 private:
  std::string Stem(const FileKey& key) const;
  std::string DataPath(const FileKey& key) const;
  std::string MetaPath(const FileKey& key) const;
  bool WriteMeta(const FileKey& key, const FileState& file);
  // Records the data file of `key` (open as `fd`, or by its path for -1) as
  // the store leaves it.
  void Seal(const FileKey& key, FileState* file, int fd = -1);
  // Restamps `file` when its data file is not as the store left it.
  void NoticeOutsideChange(const FileKey& key, FileState* file);
  bool LoadMeta(const std::string& path, std::string* error);

  std::string dir_;
  std::map<FileKey, FileState> files_;
};

}  // namespace GatewaySim
