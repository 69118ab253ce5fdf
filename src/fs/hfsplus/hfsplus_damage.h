// What the HFS Plus processor reports when a volume's bytes break a rule of
// the format.
//
// Damage of the input is a corruption result of the framework, the same
// classes the other file systems give, chosen by the kind of structure that
// is wrong: a B-tree node or header (0x7001D), a catalog record or name
// (0x7000E), an extent list (0x70014), the allocation file (0x70016), an
// attribute record (0x7001B), the journal (0x7001E). Internal errors
// (0x70001) stay for broken invariants of the processor itself. Each kind
// also names the check that failed; the name is kept as the function of the
// throw's place, so the trace log tells two kinds of one class apart.
#pragma once

#include "common/error.h"
#include "fs/framework/fs_errors.h"

namespace resizer::hfsplus {

struct Damage {
  Common::ErrorCode code;
  const char* check;
};

// B-tree nodes and header records.
inline constexpr Damage kBadNodeNumber{kErrCorruptNode, "hfsplus::BTree: invalid node number"};
inline constexpr Damage kBadDescriptor{kErrCorruptNode,
                                       "hfsplus::BTree: node descriptor is corrupted"};
inline constexpr Damage kBadLevel{kErrCorruptNode, "hfsplus::BTree: invalid level"};
inline constexpr Damage kBadRecordOffset{kErrCorruptNode, "hfsplus::BTree: invalid record offset"};
inline constexpr Damage kBadKeyLength{kErrCorruptNode, "hfsplus::BTree: invalid key length"};
inline constexpr Damage kKeysOutOfOrder{kErrCorruptNode, "hfsplus::BTree: keys are out of order"};
inline constexpr Damage kBadHeaderRecord{kErrCorruptNode,
                                         "hfsplus::BTree: header record is corrupted"};
inline constexpr Damage kBadLinks{kErrCorruptNode, "hfsplus::BTree: node links are corrupted"};
inline constexpr Damage kBadNodeMap{kErrCorruptNode, "hfsplus::BTree: node map is corrupted"};
inline constexpr Damage kBadKeyCompareType{kErrCorruptNode,
                                           "hfsplus::BTree: catalog key compare type is unknown"};
inline constexpr Damage kFreeNodeNotErased{kErrCorruptNode,
                                           "hfsplus::BTree: unused node is not erased"};
// Extents: of a fork, of the extents overflow file.
inline constexpr Damage kBadExtent{kErrInvalidBlockList, "hfsplus::Extents: extent is corrupted"};
inline constexpr Damage kBadOverflowExtents{kErrInvalidBlockList,
                                            "hfsplus::Extents: extents overflow file is corrupted"};
// The allocation file.
inline constexpr Damage kBadAllocationFile{kErrCorruptBlockBitmap,
                                           "hfsplus::Allocation: allocation file is corrupted"};
// Catalog records and names.
inline constexpr Damage kBadCatalog{kErrCorruptDirectory, "hfsplus::Catalog: record is corrupted"};
inline constexpr Damage kBadThreads{kErrCorruptDirectory,
                                    "hfsplus::Catalog: thread records are inconsistent"};
inline constexpr Damage kBadName{kErrCorruptDirectory, "hfsplus::Catalog: invalid name"};
inline constexpr Damage kBadHardLinks{kErrCorruptDirectory,
                                      "hfsplus::Catalog: hard link counts are inconsistent"};
inline constexpr Damage kBadFileLinkCount{kErrCorruptDirectory,
                                          "hfsplus::Catalog: a file counts more than one link"};
inline constexpr Damage kMissingEncodings{
    kErrCorruptDirectory, "hfsplus::Catalog: text encodings missing from the volume header"};
// Attribute records.
inline constexpr Damage kBadAttribute{kErrCorruptAttributeList,
                                      "hfsplus::Attributes: record is corrupted"};
inline constexpr Damage kBadAttributeName{kErrCorruptAttributeList,
                                          "hfsplus::Attributes: invalid name"};
inline constexpr Damage kBadAttributeSize{kErrCorruptAttributeList,
                                          "hfsplus::Attributes: size is beyond its record"};
// The journal: info block, header and transactions.
inline constexpr Damage kBadJournalInfo{kErrUnfinishedTransactions,
                                        "hfsplus::Journal: info block is corrupted"};
inline constexpr Damage kJournalOutside{kErrUnfinishedTransactions,
                                        "hfsplus::Journal: header is out of the volume"};
inline constexpr Damage kBadJournalSize{kErrUnfinishedTransactions,
                                        "hfsplus::Journal: size has an invalid value"};
inline constexpr Damage kBadJournalHeader{kErrUnfinishedTransactions,
                                          "hfsplus::Journal: header is corrupted"};
inline constexpr Damage kBadJournalBuffer{kErrUnfinishedTransactions,
                                          "hfsplus::Journal: transaction is corrupted"};

// Throws the framework's error class of `damage`, its check named as the
// function of the place (the file and line are the caller's).
[[noreturn]] void ThrowDamage(const Damage& damage, const Common::ErrorPlace& caller);

}  // namespace resizer::hfsplus

// Throws `damage` (an hfsplus::Damage) from the current line.
#define OV_HFS_DAMAGE(damage) ::resizer::hfsplus::ThrowDamage((damage), OV_PLACE((damage).check))
