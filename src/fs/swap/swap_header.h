// The header page of a Linux swap area (4096 bytes): the version-1 header
// with its UUID, label and bad-page list, and the old header whose bitmap
// marks the usable pages.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer {

inline constexpr uint32_t kSwapPageBytes = 4096;
inline constexpr uint32_t kSwapMaxBadPages = 637;
inline constexpr uint32_t kSwapLabelBytes = 16;
// The fewest pages of a swap area we make, its header page included: blkid
// (and so udev, swapon LABEL= and UUID=) and swaplabel do not recognise a
// smaller one, and mkswap refuses to make one. The kernel itself swaps to an
// area of two pages, so a smaller area found on a disk is still read.
inline constexpr uint32_t kSwapMinPages = 10;

struct SwapHeader {
  uint32_t version = 0;  // 0: old header
  uint32_t blockCount = 0;
  uint32_t badPages = 0;
  uint8_t uuid[16] = {};
  char label[kSwapLabelBytes] = {};
};

enum class SwapHeaderVerdict { kValid, kInvalid, kUnsupportedVersion };

// Decodes and checks a header page. kInvalid: no magic, or counts, bad-page
// entries or usable pages that no swap area can have.
SwapHeaderVerdict DecodeSwapHeader(Common::ByteSpan page, SwapHeader* out);
// A version-1 header page with no bad pages.
void EncodeSwapHeader(const SwapHeader& header, Common::MutableByteSpan page);
// Puts a label into a version-1 header page, changing nothing else (its
// UUID and bad-page list stay); false for a page of any other kind.
bool StoreSwapLabel(Common::MutableByteSpan page, const char (&label)[kSwapLabelBytes]);

}  // namespace resizer
