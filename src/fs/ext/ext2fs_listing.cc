// The file listing for a filtered backup: the directory tree walked from the
// root with the volume read in ascending block order (inodes and directories
// wait in a queue keyed by the block to read next for them), each entry
// offered to the caller's sink, and the kept set left behind as the file
// filter, with the used-block bitmap holding what a filtered image needs.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Walks the directory tree and settles which inodes a filtered backup keeps.
// DoTraverseDirectoryTree seeds the queue with the reserved inodes and takes items in block order;
// ProcessInodeInfo asks the sink, loads the inode and runs the visitor, whose directory blocks
// turn into new items. The verdict goes back to the parent: IncludeFile for kept, Exclude for
// dropped, EnterOnly for still waiting. A directory kept just for what lies below it is parked in
// pendingDirectories until a child decides. The kept set grows in selection and replaces
// usedInodes at the end.
constexpr uint32_t kTypeMask = 0xF000, kDir = 0x4000, kChr = 0x2000, kBlk = 0x6000;

uint32_t TypeOf(const uint8_t* inode) {
  return Common::LoadLe16(inode) & kTypeMask;
}

// IncludeFile on a directory keeps the directory itself but does not walk its entries.
bool Enters(int32_t decision) {
  return decision == IncludeAndEnter || decision == IncludeTree || decision == EnterOnly;
}

}  // namespace

// The listing's visitor: the hash visitor's work, and for a directory that
// is entered every data block parsed for its entries.
class Ext2fsProcessor::TraverseInodeProcessor : public IncrementalHashInodeProcessor {
 public:
  TraverseInodeProcessor(Ext2fsProcessor* p, InodeInfo* info)
      : IncrementalHashInodeProcessor(p, info->index, 1, info->inode.data()), item(info) {
    entering = TypeOf(inode) == kDir && Enters(item->decision);
  }

  // A block that comes with its contents has already been read, so it just moves the read position
  // on. One without contents is read here if it belongs to a directory being entered.
  void ProcessBlock(uint64_t block, const uint8_t* data) override {
    IncrementalHashInodeProcessor::ProcessBlock(block, data);
    if (data != nullptr) {
      processor->listingPosition = block + 1;
      return;
    }
    if (entering) ReadDirectory(block, 1);
  }

  // A directory to be entered cannot have uninitialised blocks, since there would be no entries in
  // them to parse.
  void ProcessBlocks(uint64_t first, uint64_t count, bool uninitialised) override {
    if (entering && uninitialised) throw CorruptDirectory(OV_PLACE("ProcessBlocks"));
    IncrementalHashInodeProcessor::ProcessBlocks(first, count, uninitialised);
    if (entering) ReadDirectory(first, count);
  }

  InodeInfo* item;
  bool entering = false;
  // Set when a child was kept while this directory was being parsed; it makes an EnterOnly
  // directory kept at once.
  bool keptBelow = false;
  // Children still waiting in the queue or parked themselves; becomes the count in
  // PendingDirectory.
  uint32_t pending = 0;

 private:
  void ReadDirectory(uint64_t first, uint64_t count) {
    Ext2fsProcessor& p = *processor;
    if (buffer_.Capacity() < p.blockSize)
      buffer_.Allocate(p.blockSize, static_cast<uint64_t>(p.sectorSize));
    for (uint64_t i = 0; i < count; ++i) {
      if (p.CancelRequested()) throw Canceled(OV_PLACE("ProcessDirectoryBlock"));
      p.ReadBlocks(first + i, 1, buffer_.Data());
      p.listingPosition = first + i + 1;
      // Only the block at logical position 0 is expected to begin with the "." and ".." entries.
      p.ProcessDirectoryBlock(this, buffer_.Data(), logicalPosition + i == 0);
    }
  }

  RawBuffer buffer_;
};

// One entry as the sink sees it; it lives for one OnFile call.
class Ext2fsProcessor::FileInfo : public BackupFileInfo {
 public:
  FileInfo(Ext2fsProcessor* p, InodeInfo* info) : processor_(p), item_(info) {}

  // There is a single entry, so moving on is an error; an error set earlier is left in place.
  void Next() override {
    if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("Next"));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override {
    const size_t slash = item_->path.rfind(u'/');
    return item_->path.c_str() + (slash == std::u16string::npos ? 0 : slash + 1);
  }
  // The high half is read for regular files alone, as other types give that word another meaning.
  // A high word of 1 and a low word of 0 make 4 GiB. An unreadable inode reports 0.
  uint64_t Size() override {
    if (!Loaded()) return 0;
    const uint8_t* i = item_->inode.data();
    uint64_t size = Common::LoadLe32(i + 4);
    if (TypeOf(i) == 0x8000) size |= uint64_t{Common::LoadLe32(i + 108)} << 32;
    return size;
  }
  // The result is in sectors: blocks counted from the inode times sectors per block.
  uint64_t GetAllocatedSize() override {
    if (!Loaded()) return 0;
    try {
      return processor_->GetBlocksCount(item_->inode.data()) * processor_->sectorsPerBlock;
    } catch (const Common::Error&) {
      return 0;
    }
  }
  FileType GetFileType() override {
    // The type stored in the directory entry spares an inode read, but is used only when the
    // volume has the feature, the value is 1 to 7 and the inode is not loaded yet. Entry type 2
    // gives a directory; 0 falls through to the inode's mode.
    const bool typed = (processor_->features & kExtFileType) != 0 && item_->entryType >= 1 &&
                       item_->entryType <= 7;
    if (item_->inode.empty() && typed) {
      static const FileType kByEntry[] = {
          kFileTypeRegular, kFileTypeDirectory, kFileTypeCharDevice, kFileTypeBlockDevice,
          kFileTypeFifo,    kFileTypeSocket,    kFileTypeSymLink};
      return kByEntry[item_->entryType - 1];
    }
    if (!Loaded()) return kFileTypeRegular;
    switch (TypeOf(item_->inode.data())) {
      case 0x1000:
        return kFileTypeFifo;
      case kChr:
        return kFileTypeCharDevice;
      case kDir:
        return kFileTypeDirectory;
      case kBlk:
        return kFileTypeBlockDevice;
      case 0xA000:
        return kFileTypeSymLink;
      case 0xC000:
        return kFileTypeSocket;
      default:
        return kFileTypeRegular;
    }
  }
  int64_t GetModificationTime() override { return Time(16); }
  int64_t GetChangeTime() override { return Time(12); }
  int64_t GetAccessTime() override { return Time(8); }
  int32_t GetUnixPermissions() override {
    return Loaded() ? Common::LoadLe16(item_->inode.data()) : -1;
  }
  bool IsHidden() override { return GetName()[0] == u'.'; }
  int32_t GetUnixUser() override { return Id(2, 120); }
  int32_t GetUnixGroup() override { return Id(24, 122); }
  uint32_t GetLinkCount() override {
    return Loaded() ? Common::LoadLe16(item_->inode.data() + 26) : 1;
  }
  // A non-zero first word holds the short form, 8 bits each: 0x0803 is 8:3. Otherwise the second
  // word holds the long form, with the major in bits 8 to 19 and the minor split around it:
  // 0x00110301 is 259:257.
  uint32_t GetDeviceMajor() override {
    if (!Device()) return 0;
    const uint32_t w0 = Word(0), w1 = Word(1);
    return w0 != 0 ? (w0 >> 8) & 0xFF : (w1 >> 8) & 0xFFF;
  }
  uint32_t GetDeviceMinor() override {
    if (!Device()) return 0;
    const uint32_t w0 = Word(0), w1 = Word(1);
    return w0 != 0 ? w0 & 0xFF : ((w1 >> 12) & 0xFFF00) | (w1 & 0xFF);
  }
  // Indexes here count from 0 and inode numbers from 1, so the root, index 1, is reported as 2.
  uint64_t GetFileId() override { return uint64_t{item_->index} + 1; }
  int32_t GetTag() override { return processor_->listingTag; }
  const void* GetNameData() override { return item_->path.c_str(); }

 private:
  // Loads the inode on first use; false when it cannot be read.
  bool Loaded() {
    // The sink may ask for details before anything was read. A failure becomes false, so each
    // getter returns its fallback instead of throwing into the sink. The inode stays in the item,
    // and ProcessInodeInfo then does not load it again.
    if (!item_->inode.empty()) return true;
    NewHandlerGuard guard;
    try {
      processor_->LoadInodeData(item_);
    } catch (const Common::Error&) {
      return false;
    }
    return !item_->inode.empty();
  }
  // Seconds are widened to 64 bits before the multiplication, so the milliseconds do not overflow.
  int64_t Time(size_t offset) {
    return Loaded() ? int64_t{Common::LoadLe32(item_->inode.data() + offset)} * 1000 : 0;
  }
  // The owner's two 16-bit halves lie apart in the inode: low 0x1234 and high 0x0001 give 70196.
  // An unreadable inode gives -1.
  int32_t Id(size_t low, size_t high) {
    if (!Loaded()) return -1;
    const uint8_t* i = item_->inode.data();
    return static_cast<int32_t>(uint32_t{Common::LoadLe16(i + high)} << 16 |
                                Common::LoadLe16(i + low));
  }
  bool Device() {
    if (!Loaded()) return false;
    const uint32_t type = TypeOf(item_->inode.data());
    return type == kChr || type == kBlk;
  }
  uint32_t Word(int k) { return Common::LoadLe32(item_->inode.data() + 40 + 4 * k); }

  Ext2fsProcessor* processor_;
  InodeInfo* item_;
};

void Ext2fsProcessor::TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash) {
  listingSink = sink;
  listingTag = tag;
  if (withHash) return;
  ReadGroupDescriptors();
  // Built before the replay, because ReadJournalBlock refuses log blocks that lie on metadata once
  // this bitmap exists.
  BuildMetadataBitmap();
  usedBlocks.Assign(metadataBitmap);
  MarkMultiMountBlock(&usedBlocks);
  // The replay must come before the walk, so that inodes and directories are read as the log
  // leaves them.
  RecoverJournal();
  DoTraverseDirectoryTree();
}

// Zero means there is nothing to wait for and the item can be handled at once; this includes an
// undecided item, whose sink has to be asked first. An entered directory waits for its first data
// block, anything else for its first indirect block, as its data is not read.
uint64_t Ext2fsProcessor::NextReadBlock(const uint8_t* inode, int32_t decision) {
  if (decision == Exclude || !HasDataBlocks(inode)) return 0;
  if (TypeOf(inode) == kDir && Enters(decision)) return GetFirstDataBlock(inode);
  return GetFirstIndirectBlock(inode);
}

void Ext2fsProcessor::QueueInodeInfo(std::unique_ptr<InodeInfo> item) {
  if (item->readBlock == 0)
    ThrowInternal("Internal error: inode must be processed immediantly",
                  OV_PLACE("QueueInodeInfo"));
  // Ordering by block and then index lets a search for (block, 0) find the first item waiting on
  // that block.
  const auto key = std::make_pair(item->readBlock, item->index);
  listingQueue.emplace(key, std::move(item));
}

void Ext2fsProcessor::LoadInodeData(InodeInfo* item) {
  if (!item->inode.empty())
    ThrowInternal("Internal error: data already loaded", OV_PLACE("LoadInodeData"));
  const uint64_t block = InodeTableBlockOf(item->index);
  if (listingLoaded != block) {
    ReadBlocks(block, 1, listingBuffer.Data());
    listingLoaded = block;
    // The position stays on this block, not past it, so other items waiting for the same inode
    // table block come next and are served from the buffer.
    listingPosition = block;
  }
  // With 16 inodes of 256 bytes per block, index 35 is slot 3, at byte 768.
  const uint8_t* at = listingBuffer.Data() + uint64_t{item->index % inodesPerBlock} * inodeSize;
  item->inode.assign(at, at + inodeSize);
  item->readBlock = NextReadBlock(item->inode.data(), item->decision);
}

std::unique_ptr<Ext2fsProcessor::InodeInfo> Ext2fsProcessor::MakeInodeInfo(
    uint32_t index, uint32_t parent, uint8_t type, int32_t decision,
    const std::u16string* parentPath, const std::u16string& name) {
  auto item = std::make_unique<InodeInfo>();
  item->index = index;
  item->parent = parent;
  item->entryType = type;
  item->decision = decision;
  if (parentPath != nullptr) {
    item->hasPath = true;
    item->path = *parentPath + u"/" + name;
  }
  item->readBlock = InodeTableBlockOf(index);
  // When the table block is already in the buffer the inode is copied without a read, and the item
  // waits for its own blocks instead, or for none.
  if (item->readBlock == listingLoaded) {
    const uint8_t* at = listingBuffer.Data() + uint64_t{index % inodesPerBlock} * inodeSize;
    item->inode.assign(at, at + inodeSize);
    item->readBlock = NextReadBlock(item->inode.data(), decision);
  }
  return item;
}

int Ext2fsProcessor::ProcessInodeInfo(std::unique_ptr<InodeInfo> item, bool fromQueue) {
  // Exclude on an item means "not decided yet". The sink's answer is stored in the item, so one
  // that is queued again does not ask twice.
  if (item->decision == Exclude) {
    FileInfo info(this, item.get());
    const int32_t d = listingSink->OnFile(info);
    if (d == Exclude) return Exclude;
    if (d < IncludeFile || d > EnterOnly) throw Canceled(OV_PLACE("ProcessInodeInfo"));
    item->decision = d;
  }
  // The inode was already kept through another entry, so it is not visited again. The parent still
  // counts it as kept, unless this entry was merely to be entered.
  if (selection.Get(item->index)) return item->decision == EnterOnly ? Exclude : IncludeFile;
  if (item->inode.empty()) {
    LoadInodeData(item.get());
    if (item->readBlock != 0) {
      QueueInodeInfo(std::move(item));
      return EnterOnly;
    }
  }
  if (item->decision == EnterOnly && TypeOf(item->inode.data()) != kDir) return Exclude;
  // The decision may have changed since readBlock was worked out, so it is computed anew. An item
  // from the queue skips this: it would get the same block again and be queued forever.
  if (!fromQueue) {
    item->readBlock = NextReadBlock(item->inode.data(), item->decision);
    if (item->readBlock != 0) {
      QueueInodeInfo(std::move(item));
      return EnterOnly;
    }
  }
  TraverseInodeProcessor v(this, item.get());
  v.Process();
  if (item->decision != EnterOnly || v.keptBelow) {
    EmitFile(&v);
    selection.Set(item->index, true);
    return IncludeFile;
  }
  if (v.pending == 0) return Exclude;
  // Everything needed to keep the directory later is saved here, so a late decision needs no
  // second visit.
  auto d = std::make_unique<PendingDirectory>();
  d->index = item->index;
  d->parent = item->parent;
  d->pending = v.pending;
  d->attrBlock = GetExtAttrBlock(item->inode.data());
  d->blocks = GetBlocksCount(item->inode.data());
  if (!v.GetHash(d->digest))
    ThrowInternal("Internal error: failed to get hash for directory", OV_PLACE("ProcessInodeInfo"));
  d->runs = std::move(v.runs);
  if (!pendingDirectories.emplace(d->index, std::move(d)).second)
    ThrowInternal("Internal error: item already in tree", OV_PLACE("ProcessInodeInfo"));
  return EnterOnly;
}

void Ext2fsProcessor::ProcessDirectoryBlock(TraverseInodeProcessor* v, const uint8_t* bytes,
                                            bool first) {
  auto fail = [] { throw CorruptDirectory(OV_PLACE("ProcessDirectoryBlock")); };
  InodeInfo& dir = *v->item;
  const uint32_t length = blockSize;
  // 0 expects ".", 1 expects "..", 2 takes ordinary entries; blocks after the first start at 2.
  int expect = first ? 0 : 2;
  uint32_t at = 0;
  while (at < length) {
    if (length - at < 8) fail();
    const uint32_t n = Common::LoadLe32(bytes + at);
    const uint32_t recLen = DirEntryLength(bytes + at, blockSize);
    const uint32_t nameLen = bytes[at + 6];
    // A record must hold its 8-byte header and name and end inside the block: at 1012 of 1024,
    // length 12 passes and 16 fails. The minimum of 8 also guarantees that the loop advances.
    if (recLen < nameLen + 8 || recLen > length - at || recLen % 4 != 0 || n > inodeCount ||
        (n != 0 && nameLen == 0))
      fail();
    const uint8_t* name = bytes + at + 8;
    for (uint32_t i = 0; i < nameLen; ++i)
      if (name[i] == 0 || name[i] == '/') fail();
    const uint8_t type = bytes[at + 7];
    // Advanced before the checks below, since several of them continue with the next entry.
    at += recLen;
    if (expect == 0) {
      if (nameLen != 1 || name[0] != '.' || n != dir.index + 1) fail();
      expect = 1;
      continue;
    }
    if (expect == 1) {
      // ".." must name the directory this one was reached from; the root was queued as its own
      // parent.
      if (nameLen != 2 || name[0] != '.' || name[1] != '.' || n != dir.parent + 1) fail();
      expect = 2;
      continue;
    }
    if (n == 0 || (filterMode && !usedInodes.Get(n - 1))) continue;
    // Children of an IncludeTree directory inherit it and the sink is not asked. The journal and
    // the root's lost+found are kept without asking too; the rest stay undecided.
    int32_t decision = Exclude;
    if (dir.decision == IncludeTree)
      decision = IncludeTree;
    else if (n - 1 == journalInodeIndex)
      decision = IncludeFile;
    else if (dir.index == 1 && nameLen == 10 && std::memcmp(name, "lost+found", 10) == 0)
      decision = IncludeFile;
    std::u16string wide;
    Common::Utf8ToWide(wide, reinterpret_cast<const char*>(name), nameLen);
    auto item = MakeInodeInfo(n - 1, dir.index, type, decision, &dir.path, wide);
    if (item->readBlock != 0) {
      QueueInodeInfo(std::move(item));
      ++v->pending;
      continue;
    }
    const int h = ProcessInodeInfo(std::move(item), false);
    if (h == IncludeFile) v->keptBelow = true;
    if (h == EnterOnly) ++v->pending;
  }
}

void Ext2fsProcessor::KeepPendingDirectory(PendingDirectory& d) {
  ++directoryCount;
  selection.Set(d.index, true);
  bool attrSet = false;
  if (d.attrBlock != 0 && d.attrBlock < usedBlocks.Count()) {
    // An attribute block can be shared between inodes, so it is counted once: a directory of 3
    // blocks whose attribute block is already marked adds 2.
    attrSet = usedBlocks.Get(d.attrBlock);
    usedBlocks.Set(d.attrBlock, true);
  }
  usedDataBlocks += static_cast<int64_t>(d.blocks - (attrSet ? 1 : 0));
  CopyToBitmap(d.runs, &usedBlocks);
  RecordInodeHash(d.index, d.digest, d.runs);
}

void Ext2fsProcessor::DoTraverseDirectoryTree() {
  usedDataBlocks = 0;
  directoryCount = 0;
  freeBlocks = blockCount - CountMetadataBlocks();
  listingBuffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  listingLoaded = ~uint64_t{0};
  listingPosition = 0;
  selection.Init(inodeCount);
  listingQueue.clear();
  pendingDirectories.clear();
  const std::u16string root;
  // The root, index 1, is entered with an empty path, so its children become "/name". The other
  // reserved inodes are taken without asking the sink, and their parent 0 matches no parked
  // directory.
  for (uint32_t i = 0; i < reservedInodes; ++i) {
    auto item = i == 1 ? MakeInodeInfo(1, 1, 2, IncludeAndEnter, nullptr, root)
                       : MakeInodeInfo(i, 0, 0, IncludeTree, nullptr, root);
    item->hasPath = i == 1;
    QueueInodeInfo(std::move(item));
  }
  while (!listingQueue.empty()) {
    // Takes the nearest item at or past the read position, else wraps to the lowest. At position
    // 500 with blocks 120 and 800 waiting, 800 comes first.
    auto it = listingQueue.lower_bound(std::make_pair(listingPosition, uint32_t{0}));
    if (it == listingQueue.end()) it = listingQueue.begin();
    std::unique_ptr<InodeInfo> item = std::move(it->second);
    listingQueue.erase(it);
    uint32_t g = item->parent;
    const int h = ProcessInodeInfo(std::move(item), true);
    if (h == IncludeFile) {
      // One kept child keeps each parked ancestor. They leave the map, so verdicts of their
      // remaining children find nothing to update. The climb stops at a directory that is not
      // parked, at the latest the root.
      for (auto p = pendingDirectories.find(g); p != pendingDirectories.end();
           p = pendingDirectories.find(g)) {
        std::unique_ptr<PendingDirectory> d = std::move(p->second);
        pendingDirectories.erase(p);
        KeepPendingDirectory(*d);
        g = d->parent;
      }
    } else if (h == Exclude) {
      // A dropped child lowers its parent's count. At zero the parent has nothing left to be kept
      // for, so it is dropped and counted against its own parent in turn.
      for (auto p = pendingDirectories.find(g); p != pendingDirectories.end();
           p = pendingDirectories.find(g)) {
        if (--p->second->pending != 0) break;
        g = p->second->parent;
        pendingDirectories.erase(p);
      }
    }
  }
  listingBuffer.Free();
  listingLoaded = ~uint64_t{0};
  if (!pendingDirectories.empty())
    ThrowInternal("Internal error: directories stack not empty",
                  OV_PLACE("DoTraverseDirectoryTree"));
  if (journalInodeIndex < inodeCount && (Sb32(92) & 0x4) != 0 && !selection.Get(journalInodeIndex))
    ThrowInternal("Internal error: unsupported case - journal filtered out",
                  OV_PLACE("DoTraverseDirectoryTree"));
  for (uint32_t g = 0; g < groupCount; ++g) {
    usedBlocks.Set(GetGroupBlockBitmap(g), false);
    usedBlocks.Set(GetGroupInodeBitmap(g), false);
    const uint64_t table = GetGroupInodeTableBegin(g);
    for (uint64_t k = 0; k < inodeTableBlocks; ++k) {
      // With 8192 inodes per group and 16 per block, block 2 of group 1's table covers indexes
      // 8224 to 8239. A table block without a kept inode is left out of the image.
      const uint64_t first = uint64_t{g} * inodesPerGroup + k * inodesPerBlock;
      if (CountSetBits(selection.Bytes(), first, first + inodesPerBlock) == 0)
        usedBlocks.Set(table + k, false);
    }
  }
  // Swapped only now, because in filter mode the walk still tests entries against the previous
  // usedInodes.
  usedInodes.Swap(selection);
  selection.Init(0);
  freeBlocks -= static_cast<uint64_t>(usedDataBlocks);
  freeInodes = static_cast<uint32_t>(inodeCount - CountSetBits(usedInodes.Bytes(), 0, inodeCount));
}

}  // namespace resizer
