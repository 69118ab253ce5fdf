// The inodes of an XFS allocation group, chunk by chunk as the inode tree
// names them: 64 inodes from an aligned first inode, on volumes with sparse
// chunks less the absent quarters the hole mask names. Every inode of a
// chunk is initialised when the chunk is made, free or not, so each must
// carry the inode magic; on version 5 also its own number, the metadata
// UUID and a CRC over the whole inode, as xfs_repair checks them.
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

[[noreturn]] void Corrupt() {
  throw CorruptInode(OV_PLACE("XFSProcessor::CheckInodeChunks"));
}

}  // namespace

void XFSProcessor::CheckInodeChunks(const Group& group, const std::vector<Chunk>& chunks,
                                    RawBuffer& scratch) {
  const uint32_t perBlockLog = inodesPerBlockLog_;
  const uint64_t perBlock = uint64_t{1} << perBlockLog;
  for (const Chunk& chunk : chunks) {
    // A chunk fills whole blocks, or lies inside one when a block holds more.
    const uint64_t first = chunk.firstInode >> perBlockLog;
    const uint64_t last = (uint64_t{chunk.firstInode} + xfs::kInodesPerChunk - 1) >> perBlockLog;
    if (chunk.firstInode % xfs::kInodesPerChunk != 0 || last >= group.length) Corrupt();
    ReadBlocks(group.start + first, last - first + 1, scratch);
    for (uint32_t i = 0; i < xfs::kInodesPerChunk; ++i) {
      if ((chunk.holes >> (i / xfs::kInodesPerHoleBit)) & 1) continue;
      const uint64_t agino = uint64_t{chunk.firstInode} + i;
      RequireUsed(group.start + (agino >> perBlockLog));
      const uint64_t at =
          ((agino >> perBlockLog) - first) * BlockBytes() + (agino & (perBlock - 1)) * inodeBytes_;
      const Common::ByteSpan inode = Common::Bytes(scratch.Data() + at, inodeBytes_);
      if (Common::LoadBe16(inode.data()) != xfs::kInodeMagic) Corrupt();
      if (!v5_) continue;
      const uint64_t number = (uint64_t{group.index} << (agBlockLog_ + perBlockLog)) | agino;
      if (inode[xfs::kInodeVersion] != 3 || !xfs::CrcMatches(inode, xfs::kInodeCrcOffset) ||
          Common::LoadBe64(inode.data() + xfs::kInodeNumber) != number ||
          std::memcmp(inode.data() + xfs::kInodeUuid, metaUuid_, 16) != 0)
        Corrupt();
    }
  }
}

}  // namespace resizer
