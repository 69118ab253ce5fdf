// Decoding of ReFS boot sectors, page references and nodes.
#include "fs/refs/refs_format.h"

#include <cstring>

#include "fs/framework/checksums.h"

namespace resizer::refs {

namespace {

// Checks and decodes raw ReFS bytes, keeping no state between calls and answering false on bad
// data instead of throwing. The parts are meant to be used in order: decode a reference, read the
// page it names, match the page against the reference, then parse its node. Parsed entries are
// spans over the caller's page, so they are good only while that buffer is kept unchanged.
constexpr uint32_t kReferenceWord1 = 0x08020000, kReferenceWord2 = 8;
constexpr uint16_t kInnerNodeFlag = 0x2;

uint32_t Le32(Common::ByteSpan b, size_t off) {
  return Common::LoadLe32(b.data() + off);
}

// One entry at `at` (from the index header) inside the entry area.
bool ParseEntry(Common::ByteSpan header, uint64_t at, uint64_t areaEnd, NodeEntry* out) {
  // The fixed 16 bytes are readable because ParseNode passes only `at` values up to areaEnd - 16,
  // with areaEnd inside the header span.
  const uint8_t* e = header.data() + at;
  const uint64_t length = Common::LoadLe32(e);
  const uint64_t keyOffset = Common::LoadLe16(e + 4), keyLength = Common::LoadLe16(e + 6);
  const uint64_t valueOffset = Common::LoadLe16(e + 10), valueLength = Common::LoadLe32(e + 12);
  if (length < 16 || length > areaEnd - at) return false;
  // A keyOffset beyond length makes the subtraction wrap and the middle test pass, which the last
  // test then catches. With length 48 and keyOffset 16, keyLength may be at most 32.
  if (keyOffset < 16 || keyLength > length - keyOffset || keyOffset > length) return false;
  if (valueOffset < 16 || valueOffset > length || valueLength > length - valueOffset) return false;
  out->key = Common::Bytes(e + keyOffset, keyLength);
  out->value = Common::Bytes(e + valueOffset, valueLength);
  out->keyOffset = keyOffset;
  out->valueOffset = valueOffset;
  out->flags = Common::LoadLe16(e + 8);
  return true;
}

}  // namespace

uint16_t BootChecksum(Common::ByteSpan sector, size_t checkedBytes) {
  uint16_t sum = 0;
  // Rotates right by one bit, then adds: a sum of 1 followed by byte 5 gives 0x8005. Bytes 22 and
  // 23 are left out because they store the result.
  auto add = [&](size_t i) { sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + sector[i]); };
  for (size_t i = 3; i < 22; ++i) add(i);
  for (size_t i = 24; i < checkedBytes && i < sector.size(); ++i) add(i);
  return sum;
}

bool DecodeReference(Common::ByteSpan bytes, size_t offset, uint64_t pageLimit,
                     PageReference* out) {
  if (!Common::FitsIn(bytes.size(), offset, kReferenceBytes)) return false;
  const uint8_t* r = bytes.data() + offset;
  out->page = Common::LoadLe64(r);
  out->checksum = Common::LoadLe64(r + 16);
  // `out` is already filled when these tests run, so its values count only on true.
  return out->page != 0 && out->page < pageLimit && Common::LoadLe32(r + 8) == kReferenceWord1 &&
         Common::LoadLe32(r + 12) == kReferenceWord2;
}

bool PageMatches(Common::ByteSpan page, const PageReference& reference) {
  return page.size() == kPageBytes && Common::LoadLe64(page.data()) == reference.page &&
         Crc64Update(page.data(), page.size()) == reference.checksum;
}

bool SelfChecksumMatches(Common::ByteSpan page, size_t offset) {
  if (!Common::FitsIn(page.size(), offset, kReferenceBytes)) return false;
  // Zeroing a copy leaves the stored checksum readable in the original page for the comparison.
  std::vector<uint8_t> copy(page.begin(), page.end());
  std::memset(copy.data() + offset, 0, kReferenceBytes);
  return Crc64Update(copy.data(), copy.size()) == Common::LoadLe64(page.data() + offset + 16);
}

bool ParseNode(Common::ByteSpan node, std::vector<NodeEntry>* entries, bool* inner) {
  entries->clear();
  *inner = false;
  // 36 is the lowest header offset, 8, plus the 28 header bytes read below, so node.size() - 28
  // cannot wrap.
  if (node.size() < 36) return false;
  const uint64_t headerOffset = Le32(node, 0);
  if (headerOffset < 8 || headerOffset > node.size() - 28) return false;
  const Common::ByteSpan header = node.subspan(headerOffset);
  const uint64_t areaStart = Le32(header, 0), areaEnd = Le32(header, 4);
  const uint64_t arrayOffset = Le32(header, 16), count = Le32(header, 20);
  const uint64_t arrayEnd = Le32(header, 24);
  // Enforces areaStart <= areaEnd <= arrayOffset <= arrayEnd <= header size, which the reads below
  // rely on. An array from 400 to 420 has room for a count of 5.
  if (areaStart <= 27 || arrayEnd > header.size() || arrayEnd < arrayOffset ||
      (arrayEnd - arrayOffset) / 4 < count || arrayOffset < areaEnd || areaEnd < areaStart)
    return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = Le32(header, arrayOffset + 4 * i);
    NodeEntry entry;
    if (areaEnd < 16 || at < areaStart || at > areaEnd - 16 ||
        !ParseEntry(header, at, areaEnd, &entry))
      return false;
    entries->push_back(entry);
  }
  // An empty node is valid and counts as a leaf.
  if (entries->empty()) return true;
  *inner = (entries->back().flags & kInnerNodeFlag) != 0;
  // The last entry's flag decides for the whole node, so every value must then be exactly one
  // reference.
  if (*inner) {
    for (const NodeEntry& e : *entries)
      if (e.value.size() != kReferenceBytes) return false;
  }
  return true;
}

}  // namespace resizer::refs
