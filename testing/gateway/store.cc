// The simulator's file store in a directory.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace GatewaySim {

namespace {

// Keeps each stored file as a data file plus a text metadata file, both named by a hash of the
// folded key, and mirrors their state in files_. Open fills that map from the metadata. The
// store's own changes end by taking a new seal of the data file, so a seal that no longer matches
// on a later look means that another process changed it. Whole-file replacement goes through
// BeginReplace, writes to the staging object and CommitReplace. Nothing here takes a lock, so
// callers must not let a changing call overlap another call.
constexpr const char* kMetaMagic = "ov_gateway_sim-store 1";

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Accepts only what Hex produces: an even number of lower-case digits. On a bad digit the output
// already holds the bytes decoded before it, so use it only after success.
bool Unhex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool WriteWhole(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero return counts as failure too; otherwise the loop could spin without progress.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) {
  // Adding the remainder test instead of b - 1 avoids overflow for large a. 10 by 4 gives 2 + 1 =
  // 3; b must not be zero.
  return a / b + (a % b != 0);
}

// Blocks with index in [lo, hi) whose whole extent lies inside a hole.
uint64_t HoleBlocks(const FileState& file, uint64_t block, uint64_t lo, uint64_t hi) {
  uint64_t count = 0;
  for (const Range& h : file.holes) {
    uint64_t first = CeilDiv(h.first, block);
    // The last block may be shorter than the rest, so a hole reaching the end of the file covers
    // it. With size 10000 and block 4096, a hole from 5000 to 10000 gives first 2 and last 3, one
    // block; ending at 9000 it gives last 2 and no block. Holes must not overlap, or blocks would
    // be counted twice.
    uint64_t last = h.second >= file.size ? CeilDiv(file.size, block) : h.second / block;
    first = std::max(first, lo);
    last = std::min(last, hi);
    if (first < last) count += last - first;
  }
  return count;
}

// Leaves the holes sorted, with overlapping and touching ones joined. For size 100, a hole 0 to 10
// with 10 to 20 and 90 to 200 added becomes 0 to 20 and 90 to 100. Only the added ranges are
// clipped to the size.
void MergeInto(std::vector<Range>* holes, uint64_t size, const std::vector<Range>& add) {
  for (Range r : add) {
    r.second = std::min(r.second, size);
    if (r.first < r.second) holes->push_back(r);
  }
  std::sort(holes->begin(), holes->end());
  std::vector<Range> merged;
  for (const Range& r : *holes) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  *holes = std::move(merged);
}

DataSeal SealOf(const struct stat& st) {
  DataSeal seal;
  seal.inode = static_cast<uint64_t>(st.st_ino);
  seal.size = static_cast<uint64_t>(st.st_size);
  // The change time is used because a program can set a file's modification time back, but not
  // this one.
  seal.change_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return seal;
}

}  // namespace

ReplaceStaging::~ReplaceStaging() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// The staged bytes start on their way to the disk while more arrive, as a
// gateway that streams to its storage would, so the commit's fsync finds
// little left to write instead of the whole file.
bool ReplaceStaging::Write(const uint8_t* data, size_t n) {
  if (!WriteWhole(fd_, data, n)) return false;
  size_ += n;
  unsubmitted_ += n;
  if (unsubmitted_ >= kWriteBehindBytes) {
    // Offset 0 with length 0 covers everything up to the end of the file. The call only starts the
    // writing, so the commit still needs its fsync.
    unsubmitted_ = 0;
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return true;
}

uint64_t Store::NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string Store::Stem(const FileKey& key) const {
  std::string joined = Common::FoldStorageName(std::string_view(key.name));
  // The zero byte keeps pairs such as "ab", "c" and "a", "bc" from giving the same stem. Half of
  // the digest is used, which makes 32 hex digits; as it can't be turned back into names, the
  // metadata stores them.
  joined.push_back('\0');
  joined += Common::FoldStorageName(std::string_view(key.suffix));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return Hex(std::string(reinterpret_cast<char*>(digest), 16));
}

std::string Store::DataPath(const FileKey& key) const {
  return dir_ + "/" + Stem(key) + ".data";
}
std::string Store::MetaPath(const FileKey& key) const {
  return dir_ + "/" + Stem(key) + ".meta";
}

bool Store::Open(const std::string& dir, std::string* error) {
  dir_ = dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the store directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *error = "cannot open the store directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> metas;
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".meta") == 0) {
      metas.push_back(dir + "/" + name);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      leftovers.push_back(dir + "/" + name);
    }
  }
  ::closedir(d);
  // Staging files of streams that never committed.
  for (const std::string& path : leftovers) ::unlink(path.c_str());
  // One unreadable entry makes the whole open fail, so a damaged store is reported instead of
  // being served with files missing.
  for (const std::string& path : metas) {
    std::string why;
    if (!LoadMeta(path, &why)) {
      *error = "store entry " + path + ": " + why;
      return false;
    }
  }
  return true;
}

bool Store::LoadMeta(const std::string& path, std::string* error) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != kMetaMagic) {
    *error = "not a store metadata file";
    return false;
  }
  FileKey key;
  FileState file;
  bool have_name = false, have_suffix = false;
  std::vector<Range> holes;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag, value;
    fields >> tag;
    if (tag == "name" || tag == "suffix") {
      fields >> value;
      std::string* target = tag == "name" ? &key.name : &key.suffix;
      if (!Unhex(value, target)) {
        *error = "bad " + tag;
        return false;
      }
      (tag == "name" ? have_name : have_suffix) = true;
    } else if (tag == "mtime") {
      fields >> file.mtime_us;
    } else if (tag == "data") {
      DataSeal seal;
      // Set only when all three numbers parse; otherwise the entry counts as unsealed and is
      // sealed further down.
      if (fields >> seal.inode >> seal.size >> seal.change_ns) file.seal = seal;
    } else if (tag == "hole") {
      Range r;
      if (!(fields >> r.first >> r.second) || r.first > r.second) {
        *error = "bad hole";
        return false;
      }
      holes.push_back(r);
    }
  }
  if (!have_name || !have_suffix) {
    *error = "name or suffix missing";
    return false;
  }
  struct stat st;
  if (::stat(DataPath(key).c_str(), &st) != 0) {
    // Metadata without data: a remove that stopped half-way.
    ::unlink(path.c_str());
    return true;
  }
  // The size is taken from the data file, not the metadata, and the holes are then clipped to it.
  file.size = static_cast<uint64_t>(st.st_size);
  MergeInto(&file.holes, file.size, holes);
  FileState& loaded = files_[key] = std::move(file);
  // Changed by another process while no simulator served the store.
  if (!loaded.seal) Seal(key, &loaded);
  NoticeOutsideChange(key, &loaded);
  return true;
}

bool Store::WriteMeta(const FileKey& asked, const FileState& file) {
  // The file keeps the spelling it was made with.
  auto stored = files_.find(asked);
  const FileKey& key = stored != files_.end() ? stored->first : asked;
  std::string text = std::string(kMetaMagic) + "\n";
  text += "name " + Hex(key.name) + "\n";
  text += "suffix " + Hex(key.suffix) + "\n";
  text += "mtime " + std::to_string(file.mtime_us) + "\n";
  if (file.seal) {
    text += "data " + std::to_string(file.seal->inode) + " " + std::to_string(file.seal->size) +
            " " + std::to_string(file.seal->change_ns) + "\n";
  }
  for (const Range& h : file.holes) {
    text += "hole " + std::to_string(h.first) + " " + std::to_string(h.second) + "\n";
  }
  std::string tmp = dir_ + "/meta-XXXXXX.tmp";
  // The 4 is the length of ".tmp", which mkstemps keeps at the end of the name. That ending lets
  // Open clear the file if the process stops before the rename.
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return false;
  bool ok = WriteWhole(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), MetaPath(key).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The pointer leads into the map and stays valid until the entry is erased; later calls may change
// what it shows.
const FileState* Store::Find(const FileKey& key) {
  auto it = files_.find(key);
  if (it == files_.end()) return nullptr;
  NoticeOutsideChange(it->first, &it->second);
  return &it->second;
}

const std::map<FileKey, FileState>& Store::files() {
  for (auto& [key, file] : files_) NoticeOutsideChange(key, &file);
  return files_;
}

void Store::Seal(const FileKey& key, FileState* file, int fd) {
  struct stat st;
  // Callers that hold the data file open pass its descriptor; the others go by path. If the stat
  // fails, the old seal stays.
  const int r = fd >= 0 ? ::fstat(fd, &st) : ::stat(DataPath(key).c_str(), &st);
  if (r == 0) file->seal = SealOf(st);
}

void Store::NoticeOutsideChange(const FileKey& key, FileState* file) {
  struct stat st;
  if (!file->seal || ::stat(DataPath(key).c_str(), &st) != 0) return;
  const DataSeal now = SealOf(st);
  if (now == *file->seal) return;
  file->seal = now;
  file->size = now.size;
  // When a file shrinks from 10000 to 6000, a hole 5000 to 9000 becomes 5000 to 6000, while one
  // from 7000 to 8000 ends before it starts and is dropped on the next line.
  for (Range& hole : file->holes) hole.second = std::min(hole.second, file->size);
  std::erase_if(file->holes, [](const Range& hole) { return hole.first >= hole.second; });
  // Moves the stamp at least a millisecond on, even if the clock has hardly advanced: 5000000 at
  // clock 5000300 becomes 5001000.
  file->mtime_us = std::max(NowMicros(), file->mtime_us + 1000);
  WriteMeta(key, *file);
}

// Sums logical sizes, holes included, as last recorded; it doesn't look at the disk. An empty
// suffix matches all files.
uint64_t Store::UsedBytes(const std::string& suffix) const {
  uint64_t total = 0;
  for (const auto& [key, file] : files_) {
    if (suffix.empty() || Common::SameStorageName(std::string_view(key.suffix), suffix))
      total += file.size;
  }
  return total;
}

uint64_t Store::FileCount(const std::string& suffix) const {
  uint64_t count = 0;
  for (const auto& entry : files_) {
    if (suffix.empty() || Common::SameStorageName(std::string_view(entry.first.suffix), suffix))
      ++count;
  }
  return count;
}

bool Store::Read(const FileKey& key, uint64_t offset, size_t n, std::vector<uint8_t>* out) const {
  auto it = files_.find(key);
  const FileState* file = it == files_.end() ? nullptr : &it->second;
  // The offset is checked first so that the subtraction can't wrap. With size 12 and offset 10, a
  // length of 5 is refused because only 2 bytes remain.
  if (!file || offset > file->size || n > file->size - offset) return false;
  out->resize(n);
  int fd = ::open(DataPath(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < n) {
    ssize_t r = ::pread(fd, out->data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return ok;
}

bool Store::Append(const FileKey& key, const uint8_t* data, size_t n) {
  auto it = files_.find(key);
  if (it == files_.end()) return false;
  int fd = ::open(DataPath(key).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(it->second.size + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Bytes that reached the file count even when a later write failed, so the recorded size matches
  // the data. The metadata is not written here; Persist does that.
  it->second.size += done;
  it->second.mtime_us = NowMicros();
  Seal(key, &it->second, fd);
  ::close(fd);
  return ok;
}

bool Store::Persist(const FileKey& key) {
  // Going through Find picks up an outside change before the state is written.
  const FileState* file = Find(key);
  return file && WriteMeta(key, *file);
}

bool Store::CreateEmpty(const FileKey& key) {
  int fd = ::open(DataPath(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FileState file;
  file.mtime_us = NowMicros();
  Seal(key, &file, fd);
  ::close(fd);
  files_[key] = file;
  return WriteMeta(key, file);
}

bool Store::Remove(const FileKey& key) {
  if (files_.erase(key) == 0) return false;
  // Data goes first: if the process stops in between, the metadata left behind is cleaned up by
  // LoadMeta at the next open.
  bool ok = ::unlink(DataPath(key).c_str()) == 0;
  ::unlink(MetaPath(key).c_str());
  return ok;
}

bool Store::Rename(const FileKey& from, const FileKey& to) {
  auto it = files_.find(from);
  if (it == files_.end()) return false;
  if (from == to) return true;
  if (::rename(DataPath(from).c_str(), DataPath(to).c_str()) != 0) return false;
  // Copied because the erase below destroys the entry.
  FileState file = it->second;
  files_.erase(it);
  ::unlink(MetaPath(from).c_str());
  Seal(to, &file);  // a rename changes the data file's change time
  files_[to] = file;
  return WriteMeta(to, file);
}

bool Store::Swap(const FileKey& a, const FileKey& b) {
  auto ia = files_.find(a);
  auto ib = files_.find(b);
  if (ia == files_.end() || ib == files_.end()) return false;
  if (a == b) return true;
  std::string tmp = dir_ + "/swap-" + Stem(a) + ".tmp";
  if (::rename(DataPath(a).c_str(), tmp.c_str()) != 0) return false;
  if (::rename(DataPath(b).c_str(), DataPath(a).c_str()) != 0 ||
      ::rename(tmp.c_str(), DataPath(b).c_str()) != 0) {
    return false;
  }
  // Size and holes follow the data to the other key. The renames changed both change times, so
  // both files need new seals.
  std::swap(ia->second, ib->second);
  uint64_t now = NowMicros();
  ia->second.mtime_us = now;
  ib->second.mtime_us = now;
  Seal(a, &ia->second);
  Seal(b, &ib->second);
  return WriteMeta(a, ia->second) && WriteMeta(b, ib->second);
}

bool Store::AddHoles(const FileKey& key, const std::vector<Range>& ranges) {
  auto it = files_.find(key);
  if (it == files_.end()) return false;
  FileState& file = it->second;
  int fd = ::open(DataPath(key).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  // Written in pieces of up to 65536 bytes: a range of 150000 takes 65536, 65536 and 18928 when no
  // write falls short.
  static const uint8_t zeros[65536] = {};
  for (const Range& r : ranges) {
    uint64_t end = std::min(r.second, file.size);
    if (r.first >= end) continue;
    // Free the blocks where the file system can; zeros otherwise.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.first),
                    static_cast<off_t>(end - r.first)) == 0) {
      continue;
    }
    for (uint64_t pos = r.first; pos < end && ok;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, end - pos));
      ssize_t w = ::pwrite(fd, zeros, n, static_cast<off_t>(pos));
      if (w <= 0) ok = false;
      pos += static_cast<uint64_t>(std::max<ssize_t>(w, 0));
    }
  }
  MergeInto(&file.holes, file.size, ranges);
  file.mtime_us = NowMicros();
  Seal(key, &file, fd);
  ::close(fd);
  return WriteMeta(key, file) && ok;
}

bool Store::Rewrite(const FileKey& key) {
  auto it = files_.find(key);
  if (it == files_.end()) return false;
  const FileKey stored = it->first;
  std::vector<uint8_t> bytes;
  if (!Read(stored, 0, static_cast<size_t>(it->second.size), &bytes)) return false;
  // Inverting changes each byte and keeps the size, so the content differs unless the file is
  // empty.
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(~byte);
  std::unique_ptr<ReplaceStaging> staging = BeginReplace();
  if (staging == nullptr || !staging->Write(bytes.data(), bytes.size())) return false;
  // A replace one millisecond or more after the last stamp, so that a
  // client comparing stamps sees it.
  const uint64_t last = it->second.mtime_us;
  if (!CommitReplace(stored, std::move(staging))) return false;
  FileState& file = files_[stored];
  file.mtime_us = std::max(file.mtime_us, last + 1000);
  return WriteMeta(stored, file);
}

std::unique_ptr<ReplaceStaging> Store::BeginReplace() {
  // Staged in the store's own directory, so the commit can be a rename within one file system.
  std::string path = dir_ + "/replace-XXXXXX.tmp";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ReplaceStaging>(new ReplaceStaging(fd, path));
}

bool Store::CommitReplace(const FileKey& key, std::unique_ptr<ReplaceStaging> staging) {
  // The fsync comes before the rename, so the final name never points to data that has not been
  // flushed. On failure the staging object's destructor removes the temporary file and the old
  // data stays.
  if (::fsync(staging->fd_) != 0 || ::rename(staging->path_.c_str(), DataPath(key).c_str()) != 0) {
    return false;
  }
  FileState file;
  file.size = staging->size_;
  file.mtime_us = NowMicros();
  // Sealed after the rename, which changes the change time. The new state starts without holes.
  Seal(key, &file, staging->fd_);
  ::close(staging->fd_);
  // Disarms the destructor, which would otherwise close the descriptor again and unlink the
  // staging path.
  staging->fd_ = -1;
  files_[key] = file;
  return WriteMeta(key, file);
}

// With block size 0 this is the exact number of bytes outside holes, otherwise whole blocks. Size
// 10000 with a hole 0 to 5000 gives 5000 bytes; with 4096-byte blocks, one of three lies in the
// hole, giving 8192. The subtraction relies on holes being disjoint and inside the file.
uint64_t Store::PhysicalSize(const FileState& file, uint32_t block_size) {
  if (block_size == 0) {
    uint64_t holes = 0;
    for (const Range& h : file.holes) holes += h.second - h.first;
    return file.size - holes;
  }
  uint64_t blocks = CeilDiv(file.size, block_size);
  return (blocks - HoleBlocks(file, block_size, 0, blocks)) * block_size;
}

// Returns, for each fragment from the one holding offset, how many blocks it touches that are not
// wholly in a hole. Size 10000, fragment 8192, block 4096 and a hole 0 to 5000 give 1 and 1: the
// first fragment loses one of its two blocks, the second has only the short last one. Block size 0
// makes the fragment itself the block, so each word is 0 or 1.
std::vector<uint32_t> Store::AllocationWords(const FileState& file, uint64_t offset,
                                             uint32_t fragment_size, uint32_t block_size,
                                             size_t max_count) {
  std::vector<uint32_t> words;
  if (fragment_size == 0 || offset >= file.size) return words;
  uint64_t block = block_size == 0 ? fragment_size : block_size;
  uint64_t fragments = CeilDiv(file.size, fragment_size);
  for (uint64_t f = offset / fragment_size; f < fragments && words.size() < max_count; ++f) {
    uint64_t start = f * fragment_size;
    uint64_t end = std::min(start + fragment_size, file.size);
    uint64_t lo = start / block;
    uint64_t hi = CeilDiv(end, block);
    uint64_t data = (hi - lo) - HoleBlocks(file, block, lo, hi);
    words.push_back(static_cast<uint32_t>(std::min<uint64_t>(data, UINT32_MAX)));
  }
  return words;
}

}  // namespace GatewaySim
