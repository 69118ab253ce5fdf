// The inodes of an XFS allocation group, chunk by chunk as the inode tree
// names them: 64 inodes from an aligned first inode, on volumes with sparse
// chunks less the absent quarters the hole mask names. Every inode of a
// chunk is initialised when the chunk is made, free or not, so each must
// carry the inode magic; on version 5 also its own number, the metadata
// UUID and a CRC over the whole inode, as xfs_repair checks them. A free
// inode has no mode, names as the next inode of an unlinked list none or
// one its group can hold (the kernel refuses the whole cluster of inodes
// otherwise) and keeps a core the kernel's verifier takes
// (xfs_free_inode.cc); the forks of one in use are walked
// (xfs_fork_check.h).
// The blocks that hold a chunk's inodes are claimed for it (a block of
// large blocks may hold several chunks, claimed with the first).
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

[[noreturn]] void Corrupt() {
  throw CorruptInode(OV_PLACE("XFSProcessor::CheckInodeChunks"));
}

}  // namespace

void XFSProcessor::CheckInodeChunks(const Group& group, const std::vector<xfs::InodeChunk>& chunks,
                                    RawBuffer& scratch, xfs::ForkCheck& forks,
                                    xfs::BlockOwners& owners) {
  const uint32_t perBlockLog = inodesPerBlockLog_;
  const uint64_t perBlock = uint64_t{1} << perBlockLog;
  // A chunk fills whole blocks from a multiple of the superblock's inode
  // alignment, or lies inside one block when a block holds more.
  const uint64_t alignment = perBlock >= xfs::kInodesPerChunk
                                 ? xfs::kInodesPerChunk
                                 : std::max<uint64_t>(inodeAlignBlocks_, 1) << perBlockLog;
  uint64_t claimed = ~uint64_t{0};  // the inode block claimed last, group-relative
  // The block of the group's free list, after which inodes may lie.
  const uint64_t agflBlock = 3 * uint64_t{fsSectorBytes_} / BlockBytes();
  for (const xfs::InodeChunk& chunk : chunks) {
    const uint64_t first = chunk.firstInode >> perBlockLog;
    const uint64_t last = (uint64_t{chunk.firstInode} + xfs::kInodesPerChunk - 1) >> perBlockLog;
    if (chunk.firstInode % alignment != 0 || last >= group.length) Corrupt();
    ReadBlocks(group.start + first, last - first + 1, scratch);
    for (uint32_t i = 0; i < xfs::kInodesPerChunk; ++i) {
      if ((chunk.holes >> (i / xfs::kInodesPerHoleBit)) & 1) continue;
      const uint64_t agino = uint64_t{chunk.firstInode} + i;
      // Chunks and their inodes rise, so a block's inodes come in a row.
      if ((agino >> perBlockLog) != claimed) {
        claimed = agino >> perBlockLog;
        owners.Claim(group.start + claimed, 1, {xfs::kMapOwnerInodes});
      }
      const uint64_t at =
          ((agino >> perBlockLog) - first) * BlockBytes() + (agino & (perBlock - 1)) * inodeBytes_;
      const Common::ByteSpan inode = Common::Bytes(scratch.Data() + at, inodeBytes_);
      if (Common::LoadBe16(inode.data()) != xfs::kInodeMagic) Corrupt();
      const uint64_t number = (uint64_t{group.index} << (agBlockLog_ + perBlockLog)) | agino;
      if (v5_ && (inode[xfs::kInodeVersion] != 3 || !xfs::CrcMatches(inode, xfs::kInodeCrcOffset) ||
                  Common::LoadBe64(inode.data() + xfs::kInodeNumber) != number ||
                  std::memcmp(inode.data() + xfs::kInodeUuid, metaUuid_, 16) != 0))
        Corrupt();
      if ((chunk.free >> i) & 1) {
        if (Common::LoadBe16(inode.data() + xfs::kInodeMode) != 0) Corrupt();
        // A free inode may still name the inode that followed it on an
        // unlinked list, but only one the group can hold.
        const uint32_t next = Common::LoadBe32(inode.data() + xfs::kInodeNextUnlinked);
        if (next != xfs::kNullInode &&
            ((next >> perBlockLog) <= agflBlock || (next >> perBlockLog) >= group.length))
          Corrupt();
        forks.CheckFree(inode);
      } else {
        forks.CheckInUse(number, inode);
      }
    }
  }
}

}  // namespace resizer
