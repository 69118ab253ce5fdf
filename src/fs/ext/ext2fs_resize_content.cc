// Rewriting what a resize carries with the destination's numbers: indirect
// blocks, block maps, extended-attribute references and directory entries;
// and the resize request itself.
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/ext/ext_resize.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

// The write counters of both processors are sampled before any work, so the handler can tell a
// resize that never tried to write from one that stopped partway.
void Ext2fsProcessor::Resize(FSProcessor* source) {
  auto* S = dynamic_cast<Ext2fsProcessor*>(source);
  if (S == nullptr) throw ResizeImpossible(OV_PLACE("Resize"));
  const uint64_t sourceWrites = S->attemptedWrites, writes = attemptedWrites;
  try {
    ExtResize resize(*S, *this);
    resize.Run();
  } catch (const Common::Error& e) {
    // With both counters unmoved the original error goes out as it is; once either has moved, the
    // error is reported as a resize stopped after writing.
    if (attemptedWrites == writes && S->attemptedWrites == sourceWrites) throw;
    ThrowStoppedAfterWriting(e, "resize", OV_PLACE("Resize"));
  }
}

// The inode keeps the number in two pieces: block 0x100000005 stores 5 at byte 104 and 1 at byte
// 118, the upper piece only with the 64-bit feature.
void Ext2fsProcessor::SetExtAttrBlock(uint8_t* inode, uint64_t block) {
  Common::StoreLe32(inode + 104, static_cast<uint32_t>(block));
  if (features & kExt64Bit) Common::StoreLe16(inode + 118, static_cast<uint16_t>(block >> 32));
}

void Ext2fsProcessor::RemapIndirectBlock(const ExtResize& r, uint64_t, uint8_t* data) {
  // A zero address is a hole and must stay zero, so it never reaches RemapBlock.
  for (uint32_t i = 0; i < addressesPerBlock; ++i)
    if (const uint32_t b = Common::LoadLe32(data + 4 * i))
      Common::StoreLe32(data + 4 * i, static_cast<uint32_t>(r.RemapBlock(b)));
}

void Ext2fsProcessor::RemapInodeBlockMap(ExtResize& r, uint8_t* inode, uint32_t) {
  // Twelve direct addresses and three indirect roots; the contents of the indirect blocks are
  // changed separately by RemapIndirectBlock.
  for (int i = 0; i < 15; ++i)
    if (const uint32_t b = Common::LoadLe32(inode + 40 + 4 * i))
      Common::StoreLe32(inode + 40 + 4 * i, static_cast<uint32_t>(r.RemapBlock(b)));
}

// Directory entries name their inodes with the destination's numbers; the
// entries of files a filter left out are emptied in place.
void Ext2fsProcessor::RewriteDirectoryBlock(const ExtResize& r, uint8_t* data) {
  auto fail = [] {
    ThrowInternal("Internal error: EXT2 directory became corrupted",
                  OV_PLACE("ReadAndUpdateBlocks"));
  };
  uint32_t at = 0, left = blockSize;
  while (true) {
    // An entry header takes 8 bytes, so a shorter remainder cannot hold one.
    if (left <= 7) fail();
    uint8_t* e = data + at;
    const uint32_t length = DirEntryLength(e, blockSize);
    // The length must cover header and name, stay inside the block and be a multiple of 4: a
    // 5-byte name needs 13 bytes, so 16 is the least accepted.
    if (length < e[6] + 8u || length > left || length % 4 != 0) fail();
    if (const uint32_t x = Common::LoadLe32(e)) {
      // Entries count inodes from 1, the tables from 0. A dropped entry gets inode 0 but keeps its
      // length, so the chain still reaches the block's end.
      const bool kept = !filterMode || r.InodeUsed(x - 1);
      Common::StoreLe32(e, kept ? r.RemapInode(x - 1) + 1 : 0);
    }
    if (rewriteFileTypes) e[7] = 0;
    if (length == left) return;
    at += length;
    left -= length;
  }
}

void Ext2fsProcessor::ReadAndUpdateBlocks(const ExtResize& r, uint64_t* list, uint64_t n,
                                          uint8_t* buffer) {
  ReadBlockArray(list, n, buffer);
  UpdateBlocks(r, list, n, buffer);
}

void Ext2fsProcessor::UpdateBlocks(const ExtResize& r, uint64_t* list, uint64_t n,
                                   uint8_t* buffer) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t b = list[i];
    uint8_t* data = buffer + i * blockSize;
    // The caller's list now holds destination numbers; the bitmaps and counters below are indexed
    // by the source number, hence the copy in b.
    list[i] = r.RemapBlock(b);
    const bool used = usedBlocks.Get(b), structure = structureBlocks.Get(b);
    // The two bitmaps together encode the kind: structure without used is an indirect block, both
    // set is a directory block.
    if (structure && !used) {
      RemapIndirectBlock(r, b, data);
    } else if (structure) {
      RewriteDirectoryBlock(r, data);
    } else if (filterMode && (features & kExtExtAttr) != 0 && b < attrCounters.Size()) {
      // An attribute block loses the references of the files left out.
      const int32_t c = attrCounters.Get(b);
      if (c == 0) continue;
      const uint32_t refs = Common::LoadLe32(data + 4);
      if (Common::LoadLe32(data) != 0xEA020000u || Common::LoadLe32(data + 8) != 1 || refs == 0)
        throw CorruptAttributeList(OV_PLACE("ReadAndUpdateBlocks"));
      // At least one reference must remain: 5 references less 2 leave 3, while 5 less 5 would mean
      // that the block had no reason to be copied.
      if (c < 0 || static_cast<uint32_t>(c) >= refs)
        ThrowInternal("Internal error: failed to update link count",
                      OV_PLACE("ReadAndUpdateBlocks"));
      Common::StoreLe32(data + 4, refs - static_cast<uint32_t>(c));
    }
  }
}

}  // namespace resizer
