// The write cache of archive writers: a memory window with a spill file.
#include "archive/archive_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "archive/archive_requests.h"
#include "archive/volume_header.h"
#include "common/random.h"
#include "file/dir_types.h"
#include "file/file_error.h"
#include "file/posix_dir.h"

namespace backupmedia {

namespace {

// A new empty window starts where the header room in front of it begins
// at a multiple of this.
constexpr uint64_t kWindowAlignment = 4096;
// Staging for temporary-file I/O when the file wants aligned transfers.
constexpr uint32_t kBounceBytes = 1 << 20;
// The largest I/O alignment taken from a file factory.
constexpr uint32_t kMaxAlignment = 1 << 20;

// The temporary directory is reached through an object for the current one. If that cannot be
// opened the result is null, and the cache works from memory until it has to spill.
std::unique_ptr<rio_dir> SystemTemporaryDirectory() {
  std::unique_ptr<posix_dir> current;
  if (OpenCurrentDir(current) || current == nullptr) return nullptr;
  return std::unique_ptr<rio_dir>(current->OpenSpecialDir(kSpecialDirTemp));
}

// The outer remainder keeps an aligned pointer where it is. For alignment 4096, address 4100 gives
// (4096 - 4) % 4096 = 4092 and moves to 8192; address 8192 gives 4096 % 4096 = 0. The alignment
// must not be zero.
uint8_t* AlignPointer(uint8_t* p, uint64_t alignment) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  return p + (alignment - address % alignment) % alignment;
}

}  // namespace

ArchiveCache::ArchiveCache(uint64_t requestedSize, std::unique_ptr<rio_dir> temporaryDir)
    : tempDir_(temporaryDir != nullptr ? std::move(temporaryDir) : SystemTemporaryDirectory()) {
  if (tempDir_ != nullptr) {
    FileFactoryRequest ask;
    ask.code = IoctlCode::NCDR;
    tempDir_->IOCTL(&ask);
    // The directory stays usable for the temporary file.
    if (!tempDir_->TakeError() && ask.factory != nullptr) {
      const uint32_t block = ask.factory->BlockSize();
      // Only a power of two up to kMaxAlignment is taken. With any other block size the factory is
      // not used and the directory makes the temporary file itself.
      if (block != 0 && block <= kMaxAlignment && (block & (block - 1)) == 0) {
        factory_ = ask.factory;
        alignment_ = block;
      }
    }
  }
  // An alignment of 1 adds nothing; 4096 adds 3 * 4095 = 12285 bytes. The sum must fit 32 bits
  // because the window's offset and length are kept in 32-bit fields.
  const uint64_t size = requestedSize + 3 * (static_cast<uint64_t>(alignment_) - 1);
  if (size <= std::numeric_limits<uint32_t>::max() && requestedSize >= kWindowSlack)
    buffer_.reset(new (std::nothrow) uint8_t[size]);
  // Without a buffer the object still exists, but AppendSpace and GetFlushBuffer return null.
  if (buffer_ == nullptr) return;
  bufferSize_ = static_cast<uint32_t>(size);
  // The first offset of at least kMaxHeadroom whose header room begins at
  // an address aligned for volume writes (at most kWindowSlack).
  uint8_t* room = AlignPointer(buffer_.get(), kWindowAlignment);
  // If the buffer starts 16 bytes past a multiple of 4096, room lies 4080 bytes in and the offset
  // is 4080 + kMaxHeadroom.
  restartOffset_ = static_cast<uint32_t>(room - buffer_.get()) + kMaxHeadroom;
  windowOffset_ = restartOffset_;
}

// The file is closed before its name is removed, and the directory goes last because the removal
// needs it. An empty tempName_ means there is no name to remove.
ArchiveCache::~ArchiveCache() {
  buffer_.reset();
  if (tempFile_ != nullptr) {
    tempFile_.reset();
    if (tempDir_ != nullptr && tempName_[0] != 0) {
      // Normally already unnamed; the name goes now if it could not then.
      tempDir_->Remove(tempName_);
      tempDir_->TakeError();
    }
  }
  tempDir_.reset();
}

// The most that fits into a freshly restarted window. Append and AppendZeros cut their input to
// this size, since AppendSpace refuses more.
uint64_t ArchiveCache::MaxPiece() const {
  return bufferSize_ > restartOffset_ ? bufferSize_ - restartOffset_ : 0;
}

// Forgets what the window holds and puts an empty one at the end of the data. Call it only when no
// byte still needed is in memory alone, or that byte is lost.
void ArchiveCache::RestartWindow() {
  windowStart_ = End();
  windowOffset_ = restartOffset_;
  windowLength_ = 0;
}

// Hands out room for n bytes at the end and counts them as held at once, so the caller must fill
// them before using the cache again. On null nothing was added.
uint8_t* ArchiveCache::AppendSpace(uint64_t n) {
  if (buffer_ == nullptr || n > MaxPiece()) return nullptr;
  // A window moved back for reading holds no byte that is only in memory.
  if (WindowEnd() != End()) RestartWindow();
  if (windowOffset_ + static_cast<uint64_t>(windowLength_) + n > bufferSize_) {
    // Bytes before the stored mark are in the file and may leave memory.
    const uint64_t keepFrom = std::max(storedMark_, windowStart_);
    // Say the window starts at position 0, offset 1000, with 3900 bytes in a 5000-byte buffer, the
    // stored mark is 3000 and n is 500. The end would be 5400, so the 900 bytes from 3000 on move
    // down to offset 1000, and 1000 + 900 + 500 fits.
    const uint64_t keep = End() - keepFrom;
    if (restartOffset_ + keep + n <= bufferSize_) {
      // The ranges may overlap, hence memmove. It runs before the window fields change, as At()
      // finds the source through them.
      std::memmove(buffer_.get() + restartOffset_, At(keepFrom), keep);
      windowStart_ = keepFrom;
      windowOffset_ = restartOffset_;
      windowLength_ = static_cast<uint32_t>(keep);
    } else {
      // Too much is unsaved to make room by moving, so all of it goes to the file. The restarted
      // window then has room, because n is at most MaxPiece().
      if (!SpillToFile(End())) return nullptr;
      RestartWindow();
    }
  }
  uint8_t* place = buffer_.get() + windowOffset_ + windowLength_;
  windowLength_ += static_cast<uint32_t>(n);
  held_ += n;
  return place;
}

// False can come after some pieces were added; those stay held.
bool ArchiveCache::Append(const void* data, uint64_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const uint64_t piece = std::min(n, MaxPiece());
    uint8_t* place = AppendSpace(piece);
    if (place == nullptr) return false;
    std::memcpy(place, bytes, piece);
    bytes += piece;
    n -= piece;
  }
  return true;
}

bool ArchiveCache::AppendZeros(uint64_t n) {
  while (n > 0) {
    const uint64_t piece = std::min(n, MaxPiece());
    uint8_t* place = AppendSpace(piece);
    if (place == nullptr) return false;
    std::memset(place, 0, piece);
    n -= piece;
  }
  return true;
}

// Returns a pointer aligned to `alignment` with `headroom` free bytes, followed by the `length`
// bytes from `position` in one run. It uses the window in place if it can, else rebuilds it at the
// front of the buffer from memory and the file. The pointer is good only until the window next
// moves.
uint8_t* ArchiveCache::GetFlushBuffer(uint64_t position, uint64_t length, uint32_t headroom,
                                      uint32_t alignment) {
  if (buffer_ == nullptr || alignment == 0 || position < base_ || position > End() ||
      length > End() - position ||
      headroom + static_cast<uint64_t>(alignment) - 1 + length > bufferSize_)
    return nullptr;
  if (headroom > 0) {
    // The caller fills the headroom: bytes before the position must be
    // safe in the file before their memory is given away.
    if (storedMark_ < position && !SpillToFile(position)) return nullptr;
    // The bytes before the position leave the window, so that filling the headroom cannot change
    // bytes the window still claims. With a window starting at 100 and position 160, offset and
    // start grow by 60 and the length shrinks by 60.
    if (windowStart_ < position && WindowEnd() > position) {
      const uint64_t cut = position - windowStart_;
      windowOffset_ += static_cast<uint32_t>(cut);
      windowLength_ -= static_cast<uint32_t>(cut);
      windowStart_ = position;
    }
  }
  if (windowStart_ <= position && position + length <= WindowEnd()) {
    uint8_t* at = At(position);
    if (at - buffer_.get() >= static_cast<ptrdiff_t>(headroom) &&
        reinterpret_cast<uintptr_t>(at - headroom) % alignment == 0 &&
        (headroom == 0 || windowStart_ >= position))
      return at - headroom;
  }
  // Rebuild the window at `position`, keeping what it holds of the range.
  if (storedMark_ < End() &&
      (storedMark_ < position || End() - position + headroom + alignment - 1 > bufferSize_)) {
    // Reached when the new window would start after unsaved bytes or could not reach the end of
    // the data. Either way bytes held only in memory would be overwritten.
    if (!SpillToFile(End())) return nullptr;
  }
  uint8_t* front = AlignPointer(buffer_.get(), alignment);
  const auto offset = static_cast<uint32_t>(front - buffer_.get()) + headroom;
  const uint64_t fit = bufferSize_ - offset;
  // With unsaved bytes left, the window must run to End(), and the check above made sure that it
  // fits. Otherwise it takes as much as fits, so later requests may find their bytes already in
  // memory.
  const uint64_t end = storedMark_ < End() ? End() : std::min(End(), position + fit);
  const uint64_t keepStart = std::max(position, windowStart_);
  const uint64_t keepEnd = std::min(end, WindowEnd());
  uint8_t* target = buffer_.get() + offset;
  // The kept bytes move first: the reads below fill the space around their new place and could
  // overwrite the old one.
  if (keepStart < keepEnd)
    std::memmove(target + (keepStart - position), At(keepStart), keepEnd - keepStart);
  const bool kept = keepStart < keepEnd;
  bool read = true;
  if (!kept) {
    read = ReadStored(position, end - position, target);
  } else {
    // Only the gaps before and after the kept part are read; an empty gap succeeds without
    // touching the file.
    read = ReadStored(position, keepStart - position, target) &&
           ReadStored(keepEnd, end - keepEnd, target + (keepEnd - position));
  }
  if (!read) {
    // What was kept stays usable; the rest is in the file.
    if (kept) {
      windowStart_ = keepStart;
      windowOffset_ = offset + static_cast<uint32_t>(keepStart - position);
      windowLength_ = static_cast<uint32_t>(keepEnd - keepStart);
    } else {
      RestartWindow();
    }
    return nullptr;
  }
  windowStart_ = position;
  windowOffset_ = offset;
  windowLength_ = static_cast<uint32_t>(end - position);
  return target - headroom;
}

// Drops up to n bytes from the front; End() stays the same. The stored mark is raised to the new
// base, so released bytes that were never spilled will not be.
void ArchiveCache::Release(uint64_t n) {
  n = std::min(n, held_);
  base_ += n;
  held_ -= n;
  storedMark_ = std::max(storedMark_, base_);
  if (WindowEnd() <= base_) {
    RestartWindow();
  } else if (windowStart_ < base_) {
    const uint64_t cut = base_ - windowStart_;
    windowOffset_ += static_cast<uint32_t>(cut);
    windowLength_ -= static_cast<uint32_t>(cut);
    windowStart_ = base_;
  }
  // The block that holds base_ stays, since aligned transfers need it whole. With alignment 4096
  // and base_ 10000, only what lies below 8192 is freed.
  FreeStoredBelow(AlignDown(base_));
}

// Takes back up to n bytes from the end, stored or not.
void ArchiveCache::CutTail(uint64_t n) {
  n = std::min(n, held_);
  held_ -= n;
  const uint64_t end = End();
  storedMark_ = std::min(storedMark_, end);
  if (windowStart_ >= end) {
    RestartWindow();
  } else if (WindowEnd() > end) {
    windowLength_ = static_cast<uint32_t>(end - windowStart_);
  }
  // Rounded up so that a partly valid last block stays: with alignment 4096 and the mark at 10000,
  // storage from 12288 on is freed, and SpillPartialBlock later completes the block at 8192.
  DropStoredFrom(AlignUp(storedMark_));
}

// Empties the cache and moves its position on by n: with base_ 100 and 50 bytes held, Skip(30)
// leaves it empty at 180. Release may keep the block around the old end, so all remaining extents
// are freed here.
void ArchiveCache::Skip(uint64_t n) {
  Release(held_);
  base_ += n;
  storedMark_ = base_;
  FreeStoredBelow(std::numeric_limits<uint64_t>::max());
  RestartWindow();
}

Common::Error ArchiveCache::IOCTL(IoctlRequest* request) {
  if (tempDir_ == nullptr) return MakeFileError(kFileNotSupported, OV_PLACE("IOCTL"));
  tempDir_->IOCTL(request);
  return tempDir_->TakeError();
}

// ---- the temporary file ----------------------------------------------------

bool ArchiveCache::EnsureTemporaryFile() {
  // The file is made at the first spill. A failed attempt leaves tempFile_ null, and the next
  // spill tries again.
  if (tempFile_ != nullptr) return true;
  if (tempDir_ == nullptr) return false;
  auto* local = factory_ == nullptr ? dynamic_cast<posix_dir*>(tempDir_.get()) : nullptr;
  if (local != nullptr) return MakeLocalTemporaryFile(*local);
  unsigned long long id = 0;
  if (!Common::GetRandomBytes(&id, sizeof id, false)) id = NewArchiveSetId();
  char name[sizeof tempName_ / sizeof tempName_[0]];
  std::snprintf(name, sizeof name, "cache-%llx.tmp", id);
  for (size_t i = 0; i < sizeof name; ++i) {
    tempName_[i] = static_cast<unsigned char>(name[i]);
    if (name[i] == 0) break;
  }
  rio_file* made;
  if (factory_ != nullptr) {
    made = factory_->CreateFile(tempName_, 0, 0);
  } else {
    // Readable by this user only, for the moment it has a name.
    const AccessRights rights{0, 0600};
    made = tempDir_->Create(tempName_, false, &rights);
  }
  tempDir_->TakeError();
  if (made == nullptr) return false;
  tempFile_.reset(made);
  // The name goes while the file is open. If that fails, tempName_ is still set and the destructor
  // tries again.
  tempDir_->Remove(tempName_);
  tempDir_->TakeError();
  return true;
}

// In a local directory the file never has a name others could reach: an
// unnamed file of the directory (O_TMPFILE) where the file system makes
// one, else a new file under a random name, made exclusively (so neither a
// file nor a link planted under the name is used) and unnamed at once.
bool ArchiveCache::MakeLocalTemporaryFile(posix_dir& dir) {
  // O_EXCL together with O_TMPFILE keeps the file from being linked to a name later.
  rio_file* made = dir.Open(dir.Path().c_str(), O_RDWR | O_TMPFILE | O_EXCL, false, 0600);
  dir.TakeError();
  if (made != nullptr) {
    tempFile_.reset(made);
    return true;
  }
  unsigned long long id = 0;
  if (!Common::GetRandomBytes(&id, sizeof id, false)) id = NewArchiveSetId();
  char name[sizeof tempName_ / sizeof tempName_[0]];
  std::snprintf(name, sizeof name, "cache-%llx.tmp", id);
  std::string path;
  const std::u16string wide(name, name + std::strlen(name));
  if (dir.GetPath(path, wide.c_str()))
    made = dir.Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false, 0600);
  dir.TakeError();
  if (made == nullptr) return false;
  tempFile_.reset(made);
  if (::unlink(path.c_str()) != 0) {
    // Removed by the destructor instead.
    std::copy(wide.begin(), wide.end(), tempName_);
  }
  return true;
}

bool ArchiveCache::WriteTemp(uint64_t offset, const uint8_t* data, uint64_t length) {
  if (!EnsureTemporaryFile()) return false;
  tempFile_->Seek(static_cast<int64_t>(offset));
  // Nothing is written after a failed seek, which could put the bytes over another extent.
  if (!tempFile_->InError()) Write(*tempFile_, data, length);
  return !tempFile_->InError();
}

bool ArchiveCache::ReadTemp(uint64_t offset, uint8_t* data, uint64_t length) {
  if (tempFile_ == nullptr) return false;
  tempFile_->Seek(static_cast<int64_t>(offset));
  if (!tempFile_->InError()) Read(*tempFile_, data, length);
  return !tempFile_->InError();
}

// Made at first use, with alignment_ spare bytes to align its start. Its size is a multiple of
// alignment_, both being powers of two.
uint8_t* ArchiveCache::Bounce() {
  if (bounce_ == nullptr) {
    bounceSize_ = std::max(kBounceBytes, alignment_);
    bounceStorage_.reset(new (std::nothrow) uint8_t[bounceSize_ + alignment_]);
    if (bounceStorage_ == nullptr) return nullptr;
    bounce_ = AlignPointer(bounceStorage_.get(), alignment_);
  }
  return bounce_;
}

// ---- extents ---------------------------------------------------------------

ArchiveCache::Extent ArchiveCache::AllocateExtent(uint64_t n) {
  // Freed room is used before the file grows, lowest offset first. The result may be shorter than
  // n, so callers must go by its length: asking for 12288 with 8192 free at offset 0 gives 8192.
  if (free_.empty()) {
    const Extent extent{fileEnd_, n};
    fileEnd_ += n;
    return extent;
  }
  auto first = free_.begin();
  const uint64_t offset = first->first;
  const uint64_t length = first->second;
  free_.erase(first);
  if (length <= n) return Extent{offset, length};
  free_.emplace(offset + n, length - n);
  return Extent{offset, n};
}

// Joins the range with free neighbours, and room at the end of the file lowers fileEnd_ instead of
// being listed. With fileEnd_ 300 and 100 bytes free at 100, freeing 200 to 300 leaves fileEnd_
// 100 and an empty list.
void ArchiveCache::FreeExtent(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  auto next = free_.lower_bound(offset);
  if (next != free_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == offset) {
      offset = previous->first;
      length += previous->second;
      free_.erase(previous);
    }
  }
  if (next != free_.end() && next->first == offset + length) {
    length += next->second;
    free_.erase(next);
  }
  if (offset + length == fileEnd_) {
    fileEnd_ = offset;
    return;
  }
  free_.emplace(offset, length);
}

void ArchiveCache::RecordExtent(uint64_t position, uint64_t offset, uint64_t length) {
  if (!stored_.empty()) {
    auto last = std::prev(stored_.end());
    // An extent grows only if the new piece follows it both in position and in the file;
    // ReadStored relies on one offset for the whole extent.
    if (last->first + last->second.length == position &&
        last->second.offset + last->second.length == offset) {
      last->second.length += length;
      return;
    }
  }
  stored_.emplace(position, Extent{offset, length});
}

void ArchiveCache::FreeStoredBelow(uint64_t limit) {
  while (!stored_.empty()) {
    auto first = stored_.begin();
    const uint64_t position = first->first;
    const Extent extent = first->second;
    if (position >= limit) return;
    stored_.erase(first);
    if (position + extent.length <= limit) {
      FreeExtent(extent.offset, extent.length);
      continue;
    }
    // The map is keyed by position, so the rest needs a new entry. An extent at position 0, file
    // offset 4096, length 12288, cut at 8192, becomes position 8192, offset 12288, length 4096.
    const uint64_t cut = limit - position;
    FreeExtent(extent.offset, cut);
    stored_.emplace(limit, Extent{extent.offset + cut, extent.length - cut});
    return;
  }
}

void ArchiveCache::DropStoredFrom(uint64_t limit) {
  while (!stored_.empty()) {
    auto last = std::prev(stored_.end());
    const uint64_t position = last->first;
    Extent& extent = last->second;
    if (position + extent.length <= limit) return;
    if (position >= limit) {
      FreeExtent(extent.offset, extent.length);
      stored_.erase(last);
      continue;
    }
    // The start does not change, so shortening the entry in place is enough.
    const uint64_t keep = limit - position;
    FreeExtent(extent.offset + keep, extent.length - keep);
    extent.length = keep;
    return;
  }
}

// ---- spilling and reading back -----------------------------------------------

// With aligned I/O, the block that holds the stored mark was written with
// its valid bytes ending at the mark: it is read, completed from memory and
// written again in place.
bool ArchiveCache::SpillPartialBlock() {
  uint8_t* bounce = Bounce();
  if (bounce == nullptr) return false;
  const uint64_t block = AlignDown(storedMark_);
  // With alignment 4096, the mark at 10000 and End() at 11000, the block is 8192 and blockEnd
  // 11000: 1000 bytes are copied to offset 1808, the last 1288 are zeroed and the mark becomes
  // 11000.
  const uint64_t blockEnd = std::min(block + alignment_, End());
  auto holder = stored_.upper_bound(block);
  uint64_t offset;
  bool fresh = false;
  if (holder != stored_.begin() &&
      std::prev(holder)->first + std::prev(holder)->second.length > block) {
    --holder;
    offset = holder->second.offset + (block - holder->first);
    if (!ReadTemp(offset, bounce, alignment_)) return false;
  } else {
    // The block's earlier bytes were released: nothing of it is stored.
    const Extent extent = AllocateExtent(alignment_);
    if (extent.length != alignment_) {
      FreeExtent(extent.offset, extent.length);
      return false;
    }
    offset = extent.offset;
    std::memset(bounce, 0, alignment_);
    fresh = true;
  }
  std::memcpy(bounce + (storedMark_ - block), At(storedMark_), blockEnd - storedMark_);
  std::memset(bounce + (blockEnd - block), 0, alignment_ - (blockEnd - block));
  if (!WriteTemp(offset, bounce, alignment_)) {
    if (fresh) FreeExtent(offset, alignment_);
    return false;
  }
  if (fresh) RecordExtent(block, offset, alignment_);
  storedMark_ = blockEnd;
  return true;
}

// Stores the bytes from the mark up to at least `target`, which the window must hold. On failure
// the mark stays after the last piece written, so a later call goes on from there.
bool ArchiveCache::SpillToFile(uint64_t target) {
  target = std::min(target, End());
  while (storedMark_ < target) {
    if (alignment_ > 1 && storedMark_ % alignment_ != 0) {
      if (!SpillPartialBlock()) return false;
      continue;
    }
    // With alignment 4096, the mark at 8192, target 9000 and End() 11000, a whole block of 4096 is
    // asked for. Its valid part is 2808 bytes, so the mark ends at 11000, past the target.
    uint64_t want = AlignUp(target) - storedMark_;
    if (alignment_ > 1)
      want = std::min<uint64_t>(want, bounceSize_ != 0 ? bounceSize_ : kBounceBytes);
    const Extent extent = AllocateExtent(want);
    const uint64_t valid = std::min(extent.length, End() - storedMark_);
    bool written;
    if (alignment_ == 1) {
      written = WriteTemp(extent.offset, At(storedMark_), extent.length);
    } else {
      uint8_t* bounce = Bounce();
      written = bounce != nullptr;
      if (written) {
        std::memcpy(bounce, At(storedMark_), valid);
        std::memset(bounce + valid, 0, extent.length - valid);
        written = WriteTemp(extent.offset, bounce, extent.length);
      }
    }
    if (!written) {
      FreeExtent(extent.offset, extent.length);
      return false;
    }
    RecordExtent(storedMark_, extent.offset, extent.length);
    storedMark_ += valid;
  }
  return true;
}

bool ArchiveCache::ReadStored(uint64_t position, uint64_t length, uint8_t* out) {
  while (length > 0) {
    // The extent before the first one that starts after the position is the only one that can hold
    // it. A position outside every extent fails the read.
    auto holder = stored_.upper_bound(position);
    if (holder == stored_.begin()) return false;
    --holder;
    const uint64_t into = position - holder->first;
    if (into >= holder->second.length) return false;
    const uint64_t n = std::min(length, holder->second.length - into);
    const uint64_t offset = holder->second.offset + into;
    if (alignment_ == 1) {
      if (!ReadTemp(offset, out, n)) return false;
    } else {
      uint8_t* bounce = Bounce();
      if (bounce == nullptr) return false;
      // Whole aligned blocks around the wanted bytes, a staging buffer at a time.
      uint64_t done = 0;
      while (done < n) {
        const uint64_t from = AlignDown(offset + done);
        const uint64_t skip = offset + done - from;
        // For offset 4196 and n 5000, from is 4096 and skip 100, so AlignUp(5100) = 8192 bytes are
        // read and 5000 copied. Taking skip off the buffer size keeps the rounded read inside the
        // buffer.
        const uint64_t piece = std::min<uint64_t>(n - done, bounceSize_ - skip);
        if (!ReadTemp(from, bounce, AlignUp(skip + piece))) return false;
        std::memcpy(out + done, bounce + skip, piece);
        done += piece;
      }
    }
    out += n;
    position += n;
    length -= n;
  }
  return true;
}

}  // namespace backupmedia
