// Leaf record contents of the catalog, attributes and extents overflow trees.
#include "fs/hfsplus/hfsplus_record_check.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bitset>

#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {
namespace {

// Catalog keys: parent ID, name length, name. Thread records: type,
// reserved, parent ID, name length, name. Folder and file records keep
// their ID at byte 8.
constexpr uint32_t kThreadParent = 4;
constexpr uint32_t kThreadName = 8;
constexpr uint32_t kThreadBytes = 10;  // without the name's units
constexpr uint32_t kRecordId = 8;
// Attribute records: a 32-bit type, then inline data (two reserved words,
// the value's size, the value), a fork record, or eight extents.
constexpr uint32_t kAttrInlineData = 0x10;
constexpr uint32_t kInlineSize = 12;
constexpr uint32_t kInlineValue = 16;

// The letters of U+00C0 to U+017F that have a canonical decomposition.
const std::bitset<0xC0>& PrecomposedLatin() {
  static const std::bitset<0xC0> table = [] {
    std::bitset<0xC0> t;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    for (UChar32 c = 0xC0; c < 0x180; ++c) {
      icu::UnicodeString decomposition;
      t[c - 0xC0] = U_SUCCESS(status) && nfd->getDecomposition(c, decomposition);
    }
    return t;
  }();
  return table;
}

uint64_t Digest(const uint8_t* bytes, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

}  // namespace

bool NameReachable(const uint8_t* name, uint32_t units) {
  for (uint32_t i = 0; i < units; ++i) {
    const uint16_t u = Common::LoadBe16(name + 2 * i);
    if (u == 0x003A || u == 0x2400) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must open a pair.
      if (i + 1 == units) return false;
      const uint16_t next = Common::LoadBe16(name + 2 * (i + 1));
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xC0 && u < 0x180 && PrecomposedLatin()[u - 0xC0]) return false;
    if (u >= 0xAC00 && u <= 0xD7A3) return false;
  }
  return true;
}

const Damage* CatalogRecords::Record(Common::ByteSpan key, Common::ByteSpan data) {
  if (data.size() < 2) return &kBadCatalog;
  const uint32_t parent = Common::LoadBe32(key.data());
  const uint32_t units = Common::LoadBe16(key.data() + 4);
  const uint8_t* name = key.data() + 6;
  const uint16_t type = Common::LoadBe16(data.data());
  switch (type) {
    case kFolderRecord:
    case kFileRecord: {
      const bool folder = type == kFolderRecord;
      if (data.size() < (folder ? kFolderRecordBytes : kFileRecordBytes)) return &kBadCatalog;
      const uint32_t id = Common::LoadBe32(data.data() + kRecordId);
      if (id == 0 || (units == 0 && parent != kRootParentId)) return &kBadCatalog;
      if (parent != kRootParentId && !NameReachable(name, units)) return &kBadName;
      records_.push_back({id, parent, Digest(name, 2 * size_t{units}), folder});
      return nullptr;
    }
    case kFolderThreadRecord:
    case kFileThreadRecord: {
      // A thread is keyed by its folder's or file's ID with an empty name.
      if (units != 0 || data.size() < kThreadBytes) return &kBadCatalog;
      const uint32_t n = Common::LoadBe16(data.data() + kThreadName);
      if (n > kMaxCatalogNameUnits || data.size() < kThreadBytes + 2 * size_t{n})
        return &kBadCatalog;
      threads_.push_back({parent, Common::LoadBe32(data.data() + kThreadParent),
                          Digest(data.data() + kThreadBytes, 2 * size_t{n}),
                          type == kFolderThreadRecord});
      return nullptr;
    }
    default:
      return &kBadCatalog;
  }
}

const Damage* CatalogRecords::Finish() {
  if (records_.size() != threads_.size()) return &kBadThreads;
  std::sort(records_.begin(), records_.end());
  std::sort(threads_.begin(), threads_.end());
  for (size_t i = 0; i < records_.size(); ++i) {
    const Entry& r = records_[i];
    const Entry& t = threads_[i];
    if (i > 0 && records_[i - 1].id == r.id) return &kBadThreads;  // one ID, two records
    if (r.id != t.id || r.parent != t.parent || r.name != t.name || r.folder != t.folder)
      return &kBadThreads;
  }
  return nullptr;
}

const Damage* AttributeRecords::Record(Common::ByteSpan key, Common::ByteSpan data) {
  const uint32_t units = Common::LoadBe16(key.data() + 10);
  if (!NameReachable(key.data() + 12, units)) return &kBadAttributeName;
  if (data.size() < 4) return &kBadAttribute;
  switch (Common::LoadBe32(data.data())) {
    case kAttrInlineData:
      if (data.size() < kInlineValue) return &kBadAttribute;
      if (Common::LoadBe32(data.data() + kInlineSize) > data.size() - kInlineValue)
        return &kBadAttributeSize;
      return nullptr;
    case kAttrRecordForkData:
      return data.size() < kAttrRecordBody + kForkBytes ? &kBadAttribute : nullptr;
    case kAttrRecordExtents:
      return data.size() < kAttrRecordBody + kExtentsPerRecord * kExtentBytes ? &kBadAttribute
                                                                              : nullptr;
    default:
      return &kBadAttribute;
  }
}

const Damage* ExtentRecords::Record(Common::ByteSpan, Common::ByteSpan data) {
  return data.size() < kExtentsPerRecord * kExtentBytes ? &kBadOverflowExtents : nullptr;
}

}  // namespace resizer::hfsplus
