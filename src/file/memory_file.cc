// The memory file: one contiguous byte buffer and a position.
#include "file/memory_file.h"

#include <openssl/crypto.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace Common {

MemoryFile::~MemoryFile() = default;

namespace {

// The content: one contiguous block of private anonymous memory, grown
// geometrically up to the cap. The kernel hands out zero pages, so growth
// costs nothing until bytes are written, and freed pages go back to the
// kernel rather than to the heap: content that may be key material never
// lingers in memory the process reuses. Everything from the size up to the
// end of the block is kept zero.
class Content {
 public:
  Content() = default;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;
  ~Content() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }

  bool empty() const { return size_ == 0; }
  uint64_t size() const { return size_; }
  unsigned char* data() { return data_; }

  // Sets the size; bytes added at the end are zero. False when memory runs out.
  bool Resize(uint64_t size) {
    if (size > capacity_ && !Reserve(size)) return false;
    if (size < size_) Clear(size, size_);
    size_ = size;
    return true;
  }

 private:
  static uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

  bool Reserve(uint64_t size) {
    const uint64_t page = PageSize();
    uint64_t capacity = std::max<uint64_t>(size, std::min(capacity_ * 2, kMemoryFileLimit));
    capacity = (capacity + page - 1) / page * page;
    void* block = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                                   : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(block);
    capacity_ = capacity;
    return true;
  }

  // Zeroes [from, to): whole pages are given back to the kernel, which
  // hands out zero pages when they are touched again.
  void Clear(uint64_t from, uint64_t to) {
    const uint64_t page = PageSize();
    uint64_t first_page = (from + page - 1) / page * page;
    uint64_t last_page = to / page * page;
    if (first_page < last_page &&
        madvise(data_ + first_page, last_page - first_page, MADV_DONTNEED) == 0) {
      OPENSSL_cleanse(data_ + from, first_page - from);
      OPENSSL_cleanse(data_ + last_page, to - last_page);
    } else {
      OPENSSL_cleanse(data_ + from, to - from);
    }
  }

  unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;  // bytes mapped, a multiple of the page size
};

class MemoryFileImpl final : public MemoryFile {
 public:
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  const unsigned char* GetData() override { return content_.empty() ? nullptr : content_.data(); }
  int64_t Seek(int64_t position) override {
    position_ = static_cast<uint64_t>(position);
    return position;
  }
  int64_t SeekRel(int64_t distance) override {
    position_ += static_cast<uint64_t>(distance);
    return static_cast<int64_t>(position_);
  }
  int64_t SeekEnd(int64_t distance) override {
    position_ = content_.size() + static_cast<uint64_t>(distance);
    return static_cast<int64_t>(position_);
  }
  int64_t Size() override { return static_cast<int64_t>(content_.size()); }
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  void Truncate(int64_t size) override;

 private:
  Content content_;
  uint64_t position_ = 0;  // may lie anywhere, also beyond the end
};

void MemoryFileImpl::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError() || size == 0) return;
  auto position = static_cast<int64_t>(position_);
  auto length = static_cast<int64_t>(content_.size());
  if (position < 0 || position >= length) return;
  uint64_t n = std::min<uint64_t>(size, static_cast<uint64_t>(length - position));
  memcpy(buffer, content_.data() + position, n);
  position_ += n;
  count = n;
}

void MemoryFileImpl::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError() || size == 0) return;
  uint64_t position = position_;
  if (position >= kMemoryFileLimit) return;
  uint64_t n = std::min(size, kMemoryFileLimit - position);
  // Growth fills the gap between the old end and the position with zeros.
  if (position + n > content_.size() && !content_.Resize(position + n)) {
    SetFileError(kFileNoMemory, OV_PLACE("Write"));
    return;
  }
  memcpy(content_.data() + position, data, n);
  position_ = position + n;
  count = n;
}

void MemoryFileImpl::Truncate(int64_t size) {
  if (InError()) return;
  if (size >= 0 && static_cast<uint64_t>(size) == content_.size()) return;
  if (size < 0 || static_cast<uint64_t>(size) > kMemoryFileLimit) {
    SetFileError(kFileWriteError, OV_PLACE("Truncate"));
    return;
  }
  if (!content_.Resize(static_cast<uint64_t>(size)))
    SetFileError(kFileNoMemory, OV_PLACE("Truncate"));
}

}  // namespace

std::unique_ptr<MemoryFile> CreateMemoryFile() {
  return std::unique_ptr<MemoryFile>(new (std::nothrow) MemoryFileImpl);
}

}  // namespace Common
