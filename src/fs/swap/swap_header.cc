// Swap header decoding and encoding.
#include "fs/swap/swap_header.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

namespace {

constexpr size_t kMagicAt = kSwapPageBytes - 10;
constexpr size_t kVersionAt = 1024;
constexpr size_t kLastPageAt = 1028;
constexpr size_t kBadCountAt = 1032;
constexpr size_t kUuidAt = 1036;
constexpr size_t kLabelAt = 1052;
constexpr size_t kBadListAt = 1536;
// The old header's bitmap covers the bytes before the magic.
constexpr uint32_t kOldBitmapPages = kMagicAt * 8;

// Reads bytes 4086 to 4095, so callers must have a full page; the ten bytes are compared without a
// terminator.
bool HasMagic(Common::ByteSpan page, const char* magic) {
  return std::memcmp(page.data() + kMagicAt, magic, 10) == 0;
}

// A set bit marks a usable page, and the highest set bit gives the area's end. Clear bits below it
// are bad pages, while those after it are merely past the end. With bits 1, 2 and 4 set, last is 4
// and one clear bit lies below it: 5 pages, 1 bad, 3 usable. With no bit set the count is 1 and
// the page is refused.
SwapHeaderVerdict DecodeOld(Common::ByteSpan page, SwapHeader* out) {
  uint32_t last = 0, clear = 0, clearBelowLast = 0;
  for (uint32_t p = 1; p < kOldBitmapPages; ++p) {
    if (page[p / 8] >> (p % 8) & 1) {
      last = p;
      clearBelowLast = clear;
    } else {
      ++clear;
    }
  }
  SwapHeader h;
  h.blockCount = last + 1;
  h.badPages = clearBelowLast;
  if (h.blockCount - h.badPages - 1 == 0) return SwapHeaderVerdict::kInvalid;
  *out = h;
  return SwapHeaderVerdict::kValid;
}

// Fills a local header and assigns it to the output only once every check has passed, so a refused
// page leaves the caller's header untouched.
SwapHeaderVerdict DecodeVersion1(Common::ByteSpan page, SwapHeader* out) {
  SwapHeader h;
  h.version = Common::LoadLe32(&page[kVersionAt]);
  if (h.version > 1) return SwapHeaderVerdict::kUnsupportedVersion;
  h.blockCount = Common::LoadLe32(&page[kLastPageAt]) + 1;  // 32-bit: a last page of ~0 gives 0
  h.badPages = Common::LoadLe32(&page[kBadCountAt]);
  // The bad-page limit also bounds the reads below: 637 entries of 4 bytes from offset 1536 end at
  // 4084, short of the magic.
  if (h.version == 0 || h.blockCount <= 1 || h.badPages > kSwapMaxBadPages)
    return SwapHeaderVerdict::kInvalid;
  std::vector<uint32_t> bad(h.badPages);
  for (uint32_t i = 0; i < h.badPages; ++i) {
    bad[i] = Common::LoadLe32(&page[kBadListAt + 4 * i]);
    if (bad[i] == 0 || bad[i] >= h.blockCount) return SwapHeaderVerdict::kInvalid;
  }
  // Sorting brings equal entries together. A page listed twice would be counted twice as bad; with
  // distinct entries from 1 to blockCount - 1, the subtraction below cannot wrap and gives 0 only
  // when every page is bad.
  std::sort(bad.begin(), bad.end());
  if (std::adjacent_find(bad.begin(), bad.end()) != bad.end()) return SwapHeaderVerdict::kInvalid;
  if (h.blockCount - h.badPages - 1 == 0) return SwapHeaderVerdict::kInvalid;
  std::memcpy(h.uuid, &page[kUuidAt], sizeof h.uuid);
  std::memcpy(h.label, &page[kLabelAt], sizeof h.label);
  *out = h;
  return SwapHeaderVerdict::kValid;
}

}  // namespace

SwapHeaderVerdict DecodeSwapHeader(Common::ByteSpan page, SwapHeader* out) {
  if (page.size() < kSwapPageBytes) return SwapHeaderVerdict::kInvalid;
  if (HasMagic(page, "SWAP-SPACE")) return DecodeOld(page, out);
  if (HasMagic(page, "SWAPSPACE2")) return DecodeVersion1(page, out);
  return SwapHeaderVerdict::kInvalid;
}

// Takes only the count, UUID and label from the header. The field holds the last page's number, so
// 10 pages are stored as 9.
void EncodeSwapHeader(const SwapHeader& h, Common::MutableByteSpan page) {
  std::memset(page.data(), 0, kSwapPageBytes);
  Common::StoreLe32(&page[kVersionAt], 1);
  Common::StoreLe32(&page[kLastPageAt], h.blockCount - 1);
  Common::StoreLe32(&page[kBadCountAt], 0);
  std::memcpy(&page[kUuidAt], h.uuid, sizeof h.uuid);
  std::memcpy(&page[kLabelAt], h.label, sizeof h.label);
  std::memcpy(&page[kMagicAt], "SWAPSPACE2", 10);
}

bool StoreSwapLabel(Common::MutableByteSpan page, const char (&label)[kSwapLabelBytes]) {
  // The size test must come first, since the magic lies in the page's last ten bytes.
  if (page.size() < kSwapPageBytes || !HasMagic(page, "SWAPSPACE2")) return false;
  std::memcpy(&page[kLabelAt], label, kSwapLabelBytes);
  return true;
}

}  // namespace resizer
