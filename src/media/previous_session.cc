// Reading the directories of a disc's last session back into the tree as old
// files: through UDF when this system wrote it, else through Joliet. Only
// what the session writer writes is accepted; everything read is bounded by
// the disc's end, and a directory that is reached twice is refused so that no
// walk loops.
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/byte_order.h"
#include "file/file_error.h"
#include "media/cd_image_builder.h"
#include "media/cd_image_names.h"
#include "media/iso_structures.h"
#include "media/named_file_error.h"
#include "media/udf_structures.h"

namespace {

using Common::LoadLe16;
using Common::LoadLe32;
using Common::LoadLe64;

constexpr uint64_t kSector = 2048;
// Both walks allocate a directory's buffer from a length found on the disc, so this 4 MiB cap is
// checked before that allocation.
constexpr uint64_t kMaxDirectoryBytes = 0x400000;
// These sectors, read from sector 16 of the session, have to hold the ISO descriptors and the UDF
// recognition sequence behind them; nothing later is searched for either.
constexpr uint32_t kDescriptorSectors = 16;

// Per-load state: the reader, the disc's readable end and the builder filled.
class SessionLoader {
 public:
  SessionLoader(CDImageBuilderISO& builder, rio_file& reader) : b_(builder), r_(reader) {}

  Common::Error Load();

 private:
  Common::Error Corrupt(const char* check) {
    return Common::Error::WithParams(kFileCorrupted, FileErrorMessage(kFileCorrupted),
                                     OV_PLACE("LoadPreviousSession"),
                                     {Common::ErrorParam::Narrow("check", check)});
  }
  // A refusal of the entry `name` of `dir`, naming it.
  Common::Error CorruptEntry(const char* check, const CDImageDir& dir, const WString& name) {
    return MakeNamedFileError(kFileCorrupted, OV_PLACE("LoadPreviousSession"),
                              CDImagePathOf(dir, name), check);
  }
  // Exact read of `n` bytes at absolute sector `sector`, inside the disc.
  Common::Error ReadSectors(uint64_t sector, void* out, uint64_t n);
  // lastSector_ is inclusive, hence the + 1: with a last sector of 999, sector 998 leaves room for
  // 4096 bytes. The first comparison must come first, as it keeps the unsigned subtraction from
  // wrapping.
  bool Inside(uint64_t sector, uint64_t bytes) const {
    return sector <= lastSector_ && bytes <= (lastSector_ - sector + 1) * kSector;
  }
  bool ProbeAnchor(uint64_t sector, uint32_t* length, uint32_t* location);
  Common::Error LoadUdf(uint32_t descriptorsWalked);
  Common::Error CheckVolumeDescriptors(uint32_t length, uint32_t location, uint32_t* fileSet);
  Common::Error LoadJoliet();
  Common::Error ReadJolietDirectory(CDImageDir& dir);
  Common::Error AddJolietRecord(CDImageDir& dir, const uint8_t* rec, CDImageFile** open);
  Common::Error ReadUdfEntry(CDImageFile& entry);
  Common::Error ReadUdfIdentifiers(CDImageDir& dir, uint32_t block, uint64_t length);
  Common::Error Pend(CDImageFile* entry, uint32_t key, bool directory);

  CDImageBuilderISO& b_;
  rio_file& r_;
  // An absolute sector number, while the block numbers inside UDF structures count from absolute
  // sector 16 and get + 16 before they are read.
  uint64_t p16_ = 0;         // sector 16 of the session
  uint64_t lastSector_ = 0;  // last readable sector
  std::vector<uint8_t> area_;
  // Copy of the first Joliet descriptor of the session; empty means there was none, which
  // LoadJoliet refuses.
  std::vector<uint8_t> joliet_;
  // Entries still to be read, keyed by absolute sector: the file entry of a file or directory in
  // the UDF walk, the extent of a directory in the Joliet walk. The pointers do not own; each
  // entry belongs to its parent's children.
  std::map<uint32_t, CDImageFile*> pending_;
  // Keys are never taken out again, so a directory is still recognised after it has left pending_.
  std::set<uint32_t> seenDirectories_;
};

// Checks the bounds before the reader is touched, so a sector number taken from a damaged
// structure gives an end-of-file error instead of a seek beyond the disc.
Common::Error SessionLoader::ReadSectors(uint64_t sector, void* out, uint64_t n) {
  if (!Inside(sector, n)) return MakeFileError(kFileEndOfFile, OV_PLACE("LoadPreviousSession"));
  r_.Seek(static_cast<int64_t>(sector * kSector));
  if (!r_.InError()) Read(r_, out, n);
  return r_.InError() ? r_.TakeError() : Common::Error();
}

// Expects the reader to stand at the session's first sector. It finds the disc's end, collects the
// Joliet descriptor and boot catalog from the descriptor area, then picks the UDF or the Joliet
// walk.
Common::Error SessionLoader::Load() {
  // The current position is the only record of where the session starts, so it has to be taken
  // before SeekEnd moves the reader. A start at sector 5000 makes p16_ 5016.
  const int64_t start = r_.SeekRel(0);
  // Seeking one sector back from the end gives the start of the last sector; a medium shorter than
  // one sector gives a negative position and is refused below.
  const int64_t last = r_.SeekEnd(-static_cast<int64_t>(kSector));
  if (r_.InError()) return r_.TakeError();
  if (last < 0 || start < 0) return MakeFileError(kFileEndOfFile, OV_PLACE("LoadPreviousSession"));
  lastSector_ = static_cast<uint64_t>(last) / kSector;
  p16_ = static_cast<uint64_t>(start) / kSector + 16;
  area_.assign(kDescriptorSectors * kSector, 0);
  if (Common::Error e = ReadSectors(p16_, area_.data(), area_.size())) return e;

  int terminator = -1;
  for (uint32_t i = 0; i < kDescriptorSectors; ++i) {
    const uint8_t* s = area_.data() + i * kSector;
    // The descriptor run ends at the first sector without the ISO identifier, and terminator then
    // stays -1, which rules out UDF.
    if (std::memcmp(s + 1, "CD001", 5) != 0) break;
    if (s[0] == 255) {
      terminator = static_cast<int>(i);
      break;
    }
    if (s[0] == 2 && joliet_.empty() && IsJolietEscape(s + 88)) joliet_.assign(s, s + kSector);
    // Only the first boot record counts, and a catalog address the builder already has is kept.
    if (s[0] == 0 && std::memcmp(s + 7, "EL TORITO SPECIFICATION", 23) == 0 && b_.bootCatalog == 0)
      b_.bootCatalog = LoadLe32(s + 71);
  }
  bool udf = false;
  // The recognition sequence must start right behind the terminator, and at least one more sector
  // must fit in the area after it. With the terminator at index 3, BEA01 is expected at 4 and the
  // NSR search starts at 5.
  if (terminator >= 0 && terminator + 1 < static_cast<int>(kDescriptorSectors) - 1 &&
      std::memcmp(area_.data() + (terminator + 1) * kSector + 1, "BEA01", 5) == 0) {
    for (uint32_t i = terminator + 2; i < kDescriptorSectors; ++i) {
      const uint8_t* id = area_.data() + i * kSector + 1;
      if (std::memcmp(id, "TEA01", 5) == 0) break;
      if (std::memcmp(id, "NSR02", 5) == 0 || std::memcmp(id, "NSR03", 5) == 0) udf = true;
    }
  }
  // There is no fallback to Joliet here: a builder without UDF refuses a disc that has it.
  if (udf && !b_.udf) return Corrupt("UDF session read without UDF");
  if (udf) return LoadUdf(static_cast<uint32_t>(terminator + 1));
  return LoadJoliet();
}

// A sector that cannot be read counts as no anchor, so the caller can try its next candidate. The
// tag must carry the sector's own number, which is 32 bits wide, hence the UINT32_MAX test. The
// outputs are set only on success.
bool SessionLoader::ProbeAnchor(uint64_t sector, uint32_t* length, uint32_t* location) {
  uint8_t s[kSector];
  if (ReadSectors(sector, s, sizeof s)) return false;
  if (sector > UINT32_MAX ||
      !CheckUdfTag(Common::Bytes(s, sizeof s), kUdfTagAnchor, static_cast<uint32_t>(sector)))
    return false;
  *length = LoadLe32(s + 16);
  *location = LoadLe32(s + 20);
  return true;
}

Common::Error SessionLoader::LoadUdf(uint32_t walked) {
  uint32_t length = 0, location = 0;
  // p16_ is already 16 sectors into the session, so this is sector 256 of the session, the first
  // of the three places tried for an anchor.
  const uint64_t first = p16_ + 240;
  bool found = first < lastSector_ && ProbeAnchor(first, &length, &location);
  if (!found) found = ProbeAnchor(lastSector_, &length, &location);
  // The third place is 256 sectors before the end. The first test prevents wrapping, the second
  // keeps the probe clear of the session's opening area: with p16_ 16 and 4 descriptors walked,
  // the last sector must be at least 532.
  if (!found && lastSector_ >= 256 && lastSector_ - 256 >= p16_ + walked + 256 &&
      lastSector_ - 256 != first)
    found = ProbeAnchor(lastSector_ - 256, &length, &location);
  // A recognition sequence without an anchor is not an error; the Joliet tree is read instead.
  if (!found) return LoadJoliet();
  if (length == 0) return Corrupt("empty volume descriptor sequence");
  uint32_t fileSet = 0;
  if (Common::Error e = CheckVolumeDescriptors(length, location, &fileSet)) return e;

  uint8_t fsd[kSector];
  // The file set address is relative to the partition, which CheckVolumeDescriptors has required
  // to start at sector 16. Block 300 is read from sector 316, while its tag must still say 300.
  if (Common::Error e = ReadSectors(uint64_t{fileSet} + 16, fsd, sizeof fsd)) return e;
  if (!CheckUdfTag(Common::Bytes(fsd, sizeof fsd), kUdfTagFileSet, fileSet) ||
      !RegidIs(fsd + 416, kUdfDomainId) || LoadLe16(fsd + 440) != kUdfRevision ||
      LoadLe32(fsd + 400) != 2048)
    return Corrupt("file set descriptor");
  CDImageDir& root = b_.Root();
  root.udfEntry = LoadLe32(fsd + 404) + 16;
  seenDirectories_.insert(root.udfEntry);
  pending_[root.udfEntry] = &root;
  uint32_t lastKey = 0;
  // Each step takes the lowest key above the last one read and wraps to the lowest of all when
  // none is left, so that reads mostly move forward over the disc. After 40, with 20 and 90
  // pending, 90 comes next and then 20.
  while (!pending_.empty()) {
    auto it = pending_.upper_bound(lastKey);
    if (it == pending_.end()) it = pending_.begin();
    lastKey = it->first;
    CDImageFile* entry = it->second;
    // Erased before the read, because ReadUdfEntry adds the directory's children to the same map.
    pending_.erase(it);
    if (Common::Error e = ReadUdfEntry(*entry)) return e;
  }
  return {};
}

Common::Error SessionLoader::CheckVolumeDescriptors(uint32_t length, uint32_t location,
                                                    uint32_t* fileSet) {
  // A partial last sector counts as a whole one, and at most 16 sectors are read whatever length
  // the anchor gives.
  const uint32_t count = std::min<uint32_t>((length + 2047) / 2048, 16);
  std::vector<uint8_t> seq(count * kSector);
  if (Common::Error e = ReadSectors(location, seq.data(), seq.size())) return e;
  // Indexed by tag identifier, so the filter below must admit no identifier above 8. The pointers
  // lead into seq, which must not be resized while they are in use.
  const uint8_t* pick[9] = {};
  uint32_t number[9] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = seq.data() + i * kSector;
    const uint16_t id = LoadLe16(d);
    // The sector's own identifier is passed as the expected one, so this tests the tag and its
    // location for any type. A sector that fails is skipped, not refused.
    if (!CheckUdfTag(Common::Bytes(d, kSector), id, location + i)) continue;
    if (id == kUdfTagTerminating) break;
    if (id != kUdfTagPrimary && id != kUdfTagPartition && id != kUdfTagLogicalVolume) continue;
    // Of several descriptors of one type the highest sequence number prevails, so 1 followed by 3
    // picks the second; on a tie the earlier one stays.
    if (!pick[id] || LoadLe32(d + 16) > number[id]) {
      pick[id] = d;
      number[id] = LoadLe32(d + 16);
    }
  }
  const uint8_t* pvd = pick[kUdfTagPrimary];
  const uint8_t* pd = pick[kUdfTagPartition];
  const uint8_t* lvd = pick[kUdfTagLogicalVolume];
  if (!pvd || !pd || !lvd) return Corrupt("volume descriptors missing");
  if (!RegidIs(pvd + 388, kUdfImplementationId)) return Corrupt("primary volume descriptor");
  // The start sector of 16 and the partition number 0 are what the + 16 in all later address
  // conversions rests on.
  if (!RegidIs(pd + 24, "+NSR02") || LoadLe16(pd + 22) != 0 || LoadLe32(pd + 188) != 16 ||
      !RegidIs(pd + 196, kUdfImplementationId))
    return Corrupt("partition descriptor");
  // Requires 2048-byte blocks and a single type 1 map of 6 bytes onto partition 0, so a logical
  // block number needs no translation beyond the partition start.
  if (LoadLe32(lvd + 212) != 2048 || !RegidIs(lvd + 216, kUdfDomainId) ||
      LoadLe16(lvd + 240) != kUdfRevision || LoadLe32(lvd + 248) != 2048 ||
      LoadLe32(lvd + 264) != 6 || LoadLe32(lvd + 268) != 1 ||
      !RegidIs(lvd + 272, kUdfImplementationId) || lvd[440] != 1 || lvd[441] != 6 ||
      LoadLe16(lvd + 444) != 0)
    return Corrupt("logical volume descriptor");
  *fileSet = LoadLe32(lvd + 252);
  return {};
}

// A directory is refused if it was ever met before, a file only if its key is still pending. On
// refusal pending_ does not hold the new pointer, so the caller may drop the entry.
Common::Error SessionLoader::Pend(CDImageFile* entry, uint32_t key, bool directory) {
  if (pending_.count(key) || (directory && !seenDirectories_.insert(key).second))
    return Corrupt("entry reached twice");
  pending_[key] = entry;
  return {};
}

Common::Error SessionLoader::ReadUdfEntry(CDImageFile& entry) {
  uint8_t fe[kSector];
  if (Common::Error e = ReadSectors(entry.udfEntry, fe, sizeof fe)) return e;
  const uint64_t length = LoadLe64(fe + 56);
  const uint32_t adBytes = LoadLe32(fe + 172);
  // A block number near the 32-bit limit wraps when 16 is added, for example 0xFFFFFFF8 to 8, and
  // the test for less than 16 catches it. With no extended attributes the descriptors start at
  // offset 176, which leaves 1872 bytes or 234 descriptors.
  if (entry.udfEntry < 16 ||
      !CheckUdfTag(Common::Bytes(fe, sizeof fe), kUdfTagFileEntry, entry.udfEntry - 16) ||
      LoadLe16(fe + 20) != 4 || LoadLe16(fe + 24) != 1 || fe[27] != (entry.IsDir() ? 4 : 5) ||
      (LoadLe16(fe + 34) & 7) != 0 || LoadLe64(fe + 64) != (length + 2047) / 2048 ||
      !RegidIs(fe + 128, kUdfImplementationId) || LoadLe32(fe + 168) != 0 || adBytes % 8 != 0 ||
      adBytes > kSector - 176)
    return Corrupt("file entry");
  // The extents must follow one another without a gap, so that first and length describe the whole
  // file. A first extent of 0x3FFFF800 bytes at block 100 covers 524287 blocks, and the next must
  // start at 524387.
  uint64_t sum = 0;
  uint32_t first = 0;
  for (uint32_t i = 0; i < adBytes / 8; ++i) {
    const uint32_t len = LoadLe32(fe + 176 + 8 * i);
    const uint32_t pos = LoadLe32(fe + 180 + 8 * i);
    if (i == 0) first = pos;
    const bool last = i + 1 == adBytes / 8;
    // The top two bits of a length give the extent's type; anything but a recorded extent sets one
    // of them and exceeds 0x3FFFFFFF.
    if (len > 0x3FFFFFFF || (!last && len % 2048 != 0) || uint64_t{pos} != first + sum / 2048)
      return Corrupt("allocation descriptors");
    sum += len;
  }
  if (sum != length) return Corrupt("allocation descriptors");
  if (adBytes > 0 && !Inside(uint64_t{first} + 16, length))
    return Corrupt("extent beyond the disc");
  // The root keeps the timestamp the builder gave it; other entries replace the provisional one
  // from ReadUdfIdentifiers.
  if (&entry != &b_.Root()) entry.timestamp = DecodeUdfTimestamp(fe + 84);
  if (!entry.IsDir()) {
    entry.extent = first + 16;
    entry.size = static_cast<int64_t>(length);
    if (entry.size > kIsoMaxFileSize) entry.isoName.clear();
    return {};
  }
  if (length % 4 != 0 || length < 38 || length > kMaxDirectoryBytes || adBytes == 0)
    return Corrupt("directory length");
  return ReadUdfIdentifiers(static_cast<CDImageDir&>(entry), first, length);
}

Common::Error SessionLoader::ReadUdfIdentifiers(CDImageDir& dir, uint32_t block, uint64_t length) {
  std::vector<uint8_t> ids(length);
  if (Common::Error e = ReadSectors(uint64_t{block} + 16, ids.data(), ids.size())) return e;
  bool first = true;
  for (uint64_t off = 0; off < length;) {
    if (length - off < 38) return Corrupt("file identifier");
    const uint8_t* f = ids.data() + off;
    const uint8_t nameLength = f[19];
    // An identifier is 38 bytes plus the name, padded to a multiple of 4: a name of 9 bytes gives
    // 47, stored as 48. Its tag names the block in which it begins, so one at offset 4100 carries
    // block + 2.
    const uint64_t size = (uint64_t{nameLength} + 38 + 3) & ~uint64_t{3};
    if (size > length - off || LoadLe16(f + 36) != 0 ||
        !CheckUdfTag(Common::Bytes(f, size), kUdfTagFileIdentifier,
                     block + static_cast<uint32_t>(off / 2048)) ||
        LoadLe32(f + 20) != 2048 || LoadLe16(f + 28) != 0)
      return Corrupt("file identifier");
    off += size;
    const uint8_t traits = f[18];
    const uint32_t icb = LoadLe32(f + 24) + 16;
    if (first) {
      first = false;
      // The first identifier must be the parent entry: directory and parent bits set, deleted bit
      // clear, no name. dir.parent is followed for the root too, so the root needs a parent that
      // is not null.
      if ((traits & 0x0E) != 0x0A || nameLength != 0 || icb != dir.parent->udfEntry)
        return Corrupt("parent identifier");
      continue;
    }
    if (traits & 0x04) continue;  // deleted
    if ((traits & 0x08) || nameLength < 2) return Corrupt("file identifier name");
    WString name;
    const uint8_t* n = f + 38;
    // The first byte gives the width of the characters: 8 for one byte each, 16 for two bytes,
    // high byte first. With that byte included a 16-bit name has an odd length, so "AB" takes 5.
    if (n[0] == 8) {
      for (uint32_t i = 1; i < nameLength; ++i) name.push_back(n[i]);
    } else if (n[0] == 16 && nameLength % 2 == 1) {
      for (uint32_t i = 1; i + 1 < nameLength; i += 2) name.push_back(Common::LoadBe16(n + i));
    } else {
      return Corrupt("file identifier name");
    }
    // A loaded name obeys the rule of a name given to the builder, so the
    // next session's records hold it.
    if (const char* problem = NameProblem(name)) return CorruptEntry(problem, dir, name);
    if (dir.Find(name)) return CorruptEntry("duplicate name", dir, name);
    std::unique_ptr<CDImageFile> child;
    if (traits & 0x02) {
      child = std::make_unique<CDImageDir>(name, &dir, b_.Root().timestamp);
    } else {
      auto old = std::make_unique<CDImageOldFile>(name, b_.Root().timestamp);
      // The file already has a UDF file entry on the disc; files found through Joliet do not get
      // this mark.
      old->entryWritten = true;
      child = std::move(old);
    }
    child->udfEntry = icb;
    AssignIsoName(*child, dir);
    if (Common::Error e = Pend(child.get(), icb, child->IsDir())) return e;
    dir.children.push_back(std::move(child));
  }
  return {};
}

// A Joliet record already holds a file's extent and size, so only directories are queued here and
// the cast in the loop is valid.
Common::Error SessionLoader::LoadJoliet() {
  if (joliet_.empty()) return Corrupt("no Joliet descriptor");
  CDImageDir& root = b_.Root();
  root.extent = LoadLe32(joliet_.data() + 156 + 2);
  const uint32_t size = LoadLe32(joliet_.data() + 156 + 10);
  if (size == 0 || size % 2048 != 0 || size > kMaxDirectoryBytes)
    return Corrupt("Joliet root size");
  root.size = size;
  seenDirectories_.insert(root.extent);
  pending_[root.extent] = &root;
  uint32_t lastKey = 0;
  while (!pending_.empty()) {
    auto it = pending_.upper_bound(lastKey);
    if (it == pending_.end()) it = pending_.begin();
    lastKey = it->first;
    CDImageFile* dir = it->second;
    if (Common::Error e = ReadJolietDirectory(static_cast<CDImageDir&>(*dir))) return e;
    pending_.erase(lastKey);
  }
  return {};
}

Common::Error SessionLoader::ReadJolietDirectory(CDImageDir& dir) {
  std::vector<uint8_t> data(static_cast<size_t>(dir.size));
  if (Common::Error e = ReadSectors(dir.extent, data.data(), data.size())) return e;
  CDImageFile* open = nullptr;  // a file whose next extent is expected
  size_t records = 0;
  for (size_t pos = 0; pos < data.size();) {
    const uint8_t len = data[pos];
    // Records do not cross sectors, so a zero length means padding up to the next one: from offset
    // 2010 the walk goes on at 2048. A sector that starts with zero holds no record and is
    // refused.
    if (len == 0) {
      if (pos % kSector == 0) return Corrupt("empty directory sector");
      pos = (pos / kSector + 1) * kSector;
      continue;
    }
    // The shortest record is 33 fixed bytes and one byte of name. Keeping the record within its
    // sector also keeps every access through rec inside data, whose size is a whole number of
    // sectors.
    if (len < 34 || len % 2 != 0 || pos % kSector + len > kSector) return Corrupt("record length");
    const uint8_t* rec = data.data() + pos;
    pos += len;
    if (records < 2) {
      // "." is the directory itself and ".." its parent; xorriso's Joliet
      // trees point ".." at the directory itself, which is taken as well
      // (the walk meets every directory once, so no form of ".." loops).
      const auto is = [&](const CDImageDir& d) {
        return LoadLe32(rec + 2) == d.extent && LoadLe32(rec + 10) == d.size;
      };
      // The mask demands a plain directory record with a single extent, ignoring the reserved
      // bits. The one-byte name is 0 for "." and 1 for "..", which equals the record's index.
      if ((rec[25] & 0x8F) != 0x02 || rec[32] != 1 || rec[33] != records ||
          !(is(dir) || (records == 1 && is(*dir.parent))))
        return Corrupt(records == 0 ? "\".\" record" : "\"..\" record");
      ++records;
      continue;
    }
    ++records;
    if (Common::Error e = AddJolietRecord(dir, rec, &open)) return e;
  }
  // An open file here means its last record promised a further extent that never came.
  if (open || records < 2) return Corrupt("directory end");
  return {};
}

Common::Error SessionLoader::AddJolietRecord(CDImageDir& dir, const uint8_t* rec,
                                             CDImageFile** open) {
  const uint8_t nameLength = rec[32];
  const uint8_t flags = rec[25];
  if (nameLength == 0 || nameLength % 2 != 0 || 33u + nameLength > rec[0] || (flags & 0x0D))
    return Corrupt("Joliet record");
  WString name;
  for (uint32_t i = 0; i < nameLength; i += 2) name.push_back(Common::LoadBe16(rec + 33 + i));
  if (name.size() >= 2 && name.compare(name.size() - 2, 2, u";1") == 0)
    name.resize(name.size() - 2);
  if (const char* problem = NameProblem(name)) return CorruptEntry(problem, dir, name);
  const uint32_t extent = LoadLe32(rec + 2);
  const uint32_t length = LoadLe32(rec + 10);
  CDImageFile* entry = *open;
  if (entry) {
    // A further part must repeat the name and start where the previous part ended. A part at
    // sector 1000 with 0xFFFFF800 bytes covers 2097151 sectors, so the next starts at 2098151.
    if ((flags & kIsoFlagDirectory) || entry->name != name ||
        uint64_t{extent} != entry->extent + static_cast<uint64_t>(entry->size) / kSector)
      return Corrupt("extent continuation");
    entry->size += length;
    if (entry->size > kIsoMaxFileSize) entry->isoName.clear();
  } else {
    if (dir.Find(name)) return CorruptEntry("duplicate name", dir, name);
    std::unique_ptr<CDImageFile> made;
    if (flags & kIsoFlagDirectory) {
      if ((flags & kIsoFlagMultiExtent) || length > kMaxDirectoryBytes)
        return Corrupt("directory record");
      made = std::make_unique<CDImageDir>(name, &dir, DecodeRecordingDate(rec + 18));
    } else {
      made = std::make_unique<CDImageOldFile>(name, DecodeRecordingDate(rec + 18));
    }
    made->extent = extent;
    made->size = length;
    AssignIsoName(*made, dir);
    if (made->IsDir())
      if (Common::Error e = Pend(made.get(), extent, true)) return e;
    entry = made.get();
    dir.children.push_back(std::move(made));
  }
  // Directories and files with more parts to come must fill whole sectors, which makes the
  // division in the continuation test exact and directory buffers sector-aligned. Only a file's
  // last part may have any length.
  if ((flags & (kIsoFlagDirectory | kIsoFlagMultiExtent)) &&
      (entry->size <= 0 || entry->size % kSector != 0))
    return Corrupt("extent size");
  *open = (flags & kIsoFlagMultiExtent) ? entry : nullptr;
  // Tested once the last part is in and the size is final. Empty files are exempt, as their extent
  // holds no data; directories are tested when ReadSectors reads them.
  if (!*open && !entry->IsDir() && entry->size > 0 &&
      !Inside(entry->extent, static_cast<uint64_t>(entry->size)))
    return CorruptEntry("extent beyond the disc", dir, name);
  // The next session gives this file a UDF file entry, which lists at most
  // kUdfMaxShortAds extents.
  if (!*open && b_.udf && entry->size > kUdfMaxFileBytes)
    return CorruptEntry("file larger than a UDF file entry describes", dir, name);
  return {};
}

}  // namespace

// The tree must still be empty and no boot or disk image set. After a failure the entries read so
// far stay in the tree, so a caller has to check the builder's error before using it.
void CDImageBuilderISO::LoadPreviousSession(rio_file* reader) {
  if (InError()) return;
  if (!root->children.empty() || bootImage || diskImage || fatBuilder)
    return Fail(kFileCreateError, "CDImageBuilderISO::LoadPreviousSession");
  if (!reader) return Fail(kFileReadError, "CDImageBuilderISO::LoadPreviousSession");
  SessionLoader loader(*this, *reader);
  Common::Error e = loader.Load();
  if (e) SetError(e);
}

// Reads 32 sectors from the reader's current position and reports how many sectors the session
// takes, 0 for a blank disc. Anything neither blank nor a complete descriptor run is an error.
Common::Error CDImageBuilderISO::GetEmulatedSessionSize(rio_file& reader, uint32_t& sectors) {
  std::vector<uint8_t> area(32 * kSector);
  Read(reader, area.data(), area.size());
  if (reader.InError()) return reader.TakeError();
  static const uint8_t kBlankMarker[55] = {
      0x00, 0x20, 0x62, 0x20, 0x01, 0x20, 0x6C, 0x20, 0x02, 0x20, 0x61, 0x20, 0x03, 0x20,
      0x6E, 0x20, 0x04, 0x20, 0x6B, 0x20, 0x05, 0x20, 0x20, 0x06, 0x20, 0x73, 0x20, 0x07,
      0x20, 0x65, 0x20, 0x08, 0x20, 0x63, 0x20, 0x09, 0x20, 0x74, 0x20, 0x0A, 0x20, 0x6F,
      0x20, 0x0B, 0x20, 0x72, 0x20, 0x0C, 0x20, 0x0D, 0x20, 0x0E, 0x20, 0x0F, 0x00};
  auto zero = [](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i]) return false;
    return true;
  };
  bool blank = true;
  for (uint32_t i = 0; i < 32 && blank; ++i) {
    const uint8_t* s = area.data() + i * kSector;
    // Blank means that each of the 32 sectors is either all zero or holds exactly the marker
    // followed by zeros; one other sector is enough to end the test.
    blank = zero(s, kSector) || (std::memcmp(s, kBlankMarker, sizeof kBlankMarker) == 0 &&
                                 zero(s + sizeof kBlankMarker, kSector - sizeof kBlankMarker));
  }
  sectors = 0;
  if (blank) return {};
  const uint8_t* pvd = area.data() + 16 * kSector;
  const Common::Error corrupt = MakeFileError(kFileCorrupted, OV_PLACE("GetEmulatedSessionSize"));
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return corrupt;
  uint32_t i = 17;
  bool terminated = false;
  while (i < 32 && std::memcmp(area.data() + i * kSector + 1, "CD001", 5) == 0) {
    terminated = area[i * kSector] == 255;
    ++i;
    if (terminated) break;
  }
  // i is now one past the terminator, and the rest of the area must be zero. With the terminator
  // in sector 18, sectors 19 to 31 are tested.
  if (!terminated || !zero(area.data() + i * kSector, (32 - i) * kSector)) return corrupt;
  // The volume size from the primary descriptor is rounded up to a multiple of 32 sectors: 1000
  // becomes 1024, and 1024 stays.
  sectors = (LoadLe32(pvd + 80) + 31) / 32 * 32;
  return {};
}
