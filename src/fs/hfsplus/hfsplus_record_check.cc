// Leaf record contents of the catalog, attributes and extents overflow trees.
#include "fs/hfsplus/hfsplus_record_check.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bitset>

#include "fs/hfsplus/hfsplus_keys.h"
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
constexpr uint32_t kRecordFlags = 2;
constexpr uint32_t kFolderValence = 4;
constexpr uint32_t kFileType = 48;  // the file's Finder type, then its creator
constexpr uint32_t kFileMode = 42;  // the BSD mode, in the permissions at 32
constexpr uint32_t kTextEncoding = 80;
// Record flags: attributes exist, an access control list exists, the record
// is part of a hard link's chain.
constexpr uint16_t kFlagHasAttributes = 0x0004;
constexpr uint16_t kFlagHasAcl = 0x0008;
constexpr uint16_t kFlagLinkChain = 0x0020;
// A file's locked and thread-exists flags, reserved in a folder's record
// (fsck.hfsplus: "Reserved fields in the catalog record have incorrect
// data").
constexpr uint16_t kFolderReservedFlags = 0x0003;
// Attribute keys (after their length): pad, file ID, start block, name.
constexpr uint32_t kAttrKeyFile = 2;
constexpr uint32_t kAttrKeyName = 12;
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

// The link ID fsck.hfsplus reads from a folder inode's first-link value:
// decimal digits ended by a NUL, read as an unsigned long and kept in 32
// bits; 0 for any other value.
uint32_t FirstLinkId(const uint8_t* value, uint32_t size) {
  if (size == 0 || value[size - 1] != 0) return 0;
  uint64_t id = 0;
  for (uint32_t i = 0; i + 1 < size; ++i) {
    if (value[i] < '0' || value[i] > '9') return 0;
    id = id > (UINT64_MAX - 9) / 10 ? UINT64_MAX : id * 10 + (value[i] - '0');
  }
  return static_cast<uint32_t>(id);
}

// Whether a folder's or file's BSD mode is one fsck.hfsplus takes: zero (no
// permissions kept), or a folder's type for a folder and, for a file, the
// type of a regular file, a symbolic link, a device, a FIFO or a socket.
bool ModeFits(uint16_t mode, bool folder) {
  if (mode == 0) return true;
  const uint16_t kind = mode & 0xF000;
  if (folder) return kind == 0x4000;
  return kind == 0x8000 || kind == 0xA000 || kind == 0x2000 || kind == 0x6000 || kind == 0x1000 ||
         kind == 0xC000;
}

// The bit of the header's encoding bitmap a record's text encoding asks
// for: fsck.hfsplus takes the encoding's low seven bits and wants that bit
// set where it is below 64 (so 0x8C, Farsi, asks for bit 12); the others ask
// for none.
uint64_t EncodingBit(uint32_t encoding) {
  const uint32_t index = encoding & 0x7F;
  return index < 64 ? uint64_t{1} << index : 0;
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
      if (!ModeFits(Common::LoadBe16(data.data() + kFileMode), folder)) return &kBadCatalog;
      encodings_ |= EncodingBit(Common::LoadBe32(data.data() + kTextEncoding));
      Entry e{id, parent, Digest(name, 2 * size_t{units}), folder};
      e.flags = Common::LoadBe16(data.data() + kRecordFlags);
      if (folder && (e.flags & kFolderReservedFlags) != 0) return &kBadCatalog;
      if (folder) {
        links_.Folder(parent, name, units, data);
        e.valence = Common::LoadBe32(data.data() + kFolderValence);
        // A folder hard link's inode: "dir_" and its number.
        e.linkable = units > 4 && Common::LoadBe16(name) == 'd' &&
                     Common::LoadBe16(name + 2) == 'i' && Common::LoadBe16(name + 4) == 'r' &&
                     Common::LoadBe16(name + 6) == '_';
      } else {
        links_.File(parent, name, units, data);
        // A file hard link ('hlnk' of 'hfs+'), a folder hard link ('fdrp' of
        // 'MACS'), or a file link's inode ("iNode" and its number).
        const uint64_t typeCreator = Common::LoadBe64(data.data() + kFileType);
        e.linkable = typeCreator == 0x686C6E6B6866732Bull || typeCreator == 0x666472704D414353ull ||
                     (units > 5 && Common::LoadBe16(name) == 'i' &&
                      Common::LoadBe16(name + 2) == 'N' && Common::LoadBe16(name + 4) == 'o' &&
                      Common::LoadBe16(name + 6) == 'd' && Common::LoadBe16(name + 8) == 'e');
      }
      records_.push_back(e);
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

const Damage* CatalogRecords::CheckCounts(const CatalogTotals& totals,
                                          const AttributeRecords* attributes) {
  // records_ is sorted by ID (Finish), each ID once.
  std::vector<uint32_t> items(records_.size(), 0);
  uint64_t files = 0, folders = 0;
  uint32_t highest = 0;
  for (const Entry& e : records_) {
    (e.folder ? folders : files) += 1;
    highest = std::max(highest, e.id);
    auto parent = std::lower_bound(records_.begin(), records_.end(), Entry{e.parent});
    if (parent != records_.end() && parent->id == e.parent) ++items[parent - records_.begin()];
  }
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].folder && records_[i].valence != items[i]) return &kBadCatalog;
  }
  // The root folder is not counted among the volume's folders.
  if (files != totals.fileCount || folders != uint64_t{totals.folderCount} + 1) return &kBadCatalog;
  if (!totals.idsReused && highest >= totals.nextCatalogId) return &kBadCatalog;
  // The header may name encodings no record uses, never the other way.
  if ((encodings_ & ~totals.encodings) != 0) return &kMissingEncodings;
  if (attributes != nullptr)
    for (const auto& [folder, link] : attributes->firstLinks) links_.FirstLink(folder, link);
  if (const Damage* e = links_.Check()) return e;
  const auto has = [](const std::vector<uint32_t>* ids, uint32_t id) {
    return ids != nullptr && std::binary_search(ids->begin(), ids->end(), id);
  };
  for (const Entry& e : records_) {
    if (((e.flags & kFlagHasAttributes) != 0) !=
        has(attributes ? &attributes->withAttributes : nullptr, e.id))
      return &kBadCatalog;
    if (((e.flags & kFlagHasAcl) != 0) != has(attributes ? &attributes->withAcl : nullptr, e.id))
      return &kBadCatalog;
    if ((e.flags & kFlagLinkChain) != 0 && !e.linkable) return &kBadCatalog;
  }
  return nullptr;
}

const Damage* AttributeRecords::Record(Common::ByteSpan key, Common::ByteSpan data) {
  const uint32_t units = Common::LoadBe16(key.data() + 10);
  if (!NameReachable(key.data() + 12, units)) return &kBadAttributeName;
  const uint32_t file = Common::LoadBe32(key.data() + kAttrKeyFile);
  if (withAttributes.empty() || withAttributes.back() != file) withAttributes.push_back(file);
  static constexpr char kAcl[] = "com.apple.system.Security";
  bool acl = units == sizeof kAcl - 1;
  for (uint32_t i = 0; acl && i < units; ++i)
    acl = Common::LoadBe16(key.data() + kAttrKeyName + 2 * i) == static_cast<uint8_t>(kAcl[i]);
  if (acl && (withAcl.empty() || withAcl.back() != file)) withAcl.push_back(file);
  const bool firstLink =
      NameSpells(key.data() + kAttrKeyName, units, "com.apple.system.hfs.firstlink");
  if (data.size() < 4) return &kBadAttribute;
  switch (Common::LoadBe32(data.data())) {
    case kAttrInlineData: {
      if (data.size() < kInlineValue) return &kBadAttribute;
      const uint32_t size = Common::LoadBe32(data.data() + kInlineSize);
      if (size > data.size() - kInlineValue) return &kBadAttributeSize;
      if (firstLink) firstLinks.emplace_back(file, FirstLinkId(data.data() + kInlineValue, size));
      return nullptr;
    }
    case kAttrRecordForkData:
      if (firstLink) firstLinks.emplace_back(file, 0);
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
