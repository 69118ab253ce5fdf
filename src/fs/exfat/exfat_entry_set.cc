// Decoding and checking exFAT file entry sets.
#include "fs/exfat/exfat_entry_set.h"

namespace resizer {

namespace {

constexpr uint8_t kEntryInUse = 0x80;
constexpr uint8_t kEntrySecondary = 0x40;
// Stream extension fields.
constexpr size_t kStreamFlags = 1;
constexpr size_t kStreamNameLength = 3;
constexpr size_t kStreamNameHash = 4;
constexpr size_t kStreamValidLength = 8;
constexpr size_t kStreamFirstCluster = 20;
constexpr size_t kStreamDataLength = 24;
constexpr uint8_t kStreamNoFatChain = 0x02;
// A name of at most 255 units takes at most 17 name entries.
constexpr uint32_t kMaxNameEntries = 17;

uint16_t Rotate(uint16_t sum, uint8_t byte) {
  return static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
}

}  // namespace

uint16_t ExFatSetChecksum(Common::ByteSpan set) {
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    sum = Rotate(sum, set[i]);
  }
  return sum;
}

uint16_t ExFatNameHash(const char16_t* name, uint32_t n, const ExFatUpcaseTable& upcase) {
  uint16_t hash = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char16_t c = upcase.Upper(name[i]);
    hash = Rotate(hash, static_cast<uint8_t>(c & 0xFF));
    hash = Rotate(hash, static_cast<uint8_t>(c >> 8));
  }
  return hash;
}

ExFatSetFault DecodeExFatFileSet(Common::ByteSpan rest, const ExFatUpcaseTable& upcase,
                                 ExFatFileSet* out) {
  if (rest.size() < kExFatEntryBytes) return ExFatSetFault::kTruncated;
  const uint8_t* e = rest.data();
  const uint32_t secondaries = e[1];
  const uint64_t bytes = uint64_t{secondaries + 1} * kExFatEntryBytes;
  if (bytes > rest.size()) return ExFatSetFault::kTruncated;
  const Common::ByteSpan set = rest.first(bytes);
  // A stream entry and at least one name entry.
  if (secondaries < 2) return ExFatSetFault::kLayout;
  for (uint32_t k = 1; k <= secondaries; ++k) {
    const uint8_t type = set[k * kExFatEntryBytes];
    if ((type & (kEntryInUse | kEntrySecondary)) != (kEntryInUse | kEntrySecondary))
      return ExFatSetFault::kLayout;
  }
  const uint8_t* stream = set.data() + kExFatEntryBytes;
  const uint32_t nameLength = stream[kStreamNameLength];
  const uint32_t nameEntries = (nameLength + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
  if (stream[0] != kExFatEntryStream || nameLength == 0 || nameEntries > secondaries - 1)
    return ExFatSetFault::kLayout;
  char16_t name[kMaxNameEntries * kExFatNameUnitsPerEntry];
  for (uint32_t k = 0; k < nameEntries; ++k) {
    const uint8_t* entry = set.data() + (k + 2) * kExFatEntryBytes;
    if (entry[0] != kExFatEntryName) return ExFatSetFault::kLayout;
    for (uint32_t u = 0; u < kExFatNameUnitsPerEntry; ++u)
      name[k * kExFatNameUnitsPerEntry + u] =
          static_cast<char16_t>(Common::LoadLe16(entry + 2 + 2 * u));
  }
  if (ExFatSetChecksum(set) != Common::LoadLe16(e + 2)) return ExFatSetFault::kChecksum;
  // fsck.exfat reads a name up to its first unit 0 and names one whose end
  // is not its length ("the name length of a file is wrong"): no unit 0
  // inside the name, and a unit 0 right after it within its last entry.
  for (uint32_t u = 0; u < nameLength; ++u)
    if (name[u] == 0) return ExFatSetFault::kNameUnit;
  if (nameLength < nameEntries * kExFatNameUnitsPerEntry && name[nameLength] != 0)
    return ExFatSetFault::kNameUnit;
  if (ExFatNameHash(name, nameLength, upcase) != Common::LoadLe16(stream + kStreamNameHash))
    return ExFatSetFault::kNameHash;
  const uint64_t valid = Common::LoadLe64(stream + kStreamValidLength);
  const uint64_t length = Common::LoadLe64(stream + kStreamDataLength);
  if (valid > length) return ExFatSetFault::kValidLength;
  // fsck.exfat names a size of 0 with a first cluster, a size with none,
  // and an empty file said to have no FAT chain.
  const uint32_t first = Common::LoadLe32(stream + kStreamFirstCluster);
  if ((length == 0) != (first == 0) ||
      (length == 0 && (stream[kStreamFlags] & kStreamNoFatChain) != 0))
    return ExFatSetFault::kClusters;
  out->entries = secondaries + 1;
  out->attributes = Common::LoadLe16(e + 4);
  out->noFatChain = (stream[kStreamFlags] & kStreamNoFatChain) != 0;
  out->firstCluster = Common::LoadLe32(stream + kStreamFirstCluster);
  out->dataLength = length;
  return ExFatSetFault::kNone;
}

}  // namespace resizer
