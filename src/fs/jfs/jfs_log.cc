// JFS log replay: the page cache, reading the log backward, finding its end
// and the backward scan with the handling of every record type but the
// redo page (jfs_log_redo.cc).
#include "fs/jfs/jfs_log.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer::jfs {

namespace {

// A log whose records cannot be replayed, and a block map the replay
// cannot walk: damage of the volume, reported as such.
[[noreturn]] void BadLog(const char* where) {
  throw UnfinishedTransactions(OV_PLACE(where));
}
[[noreturn]] void BadBlockMap(const char* where) {
  throw CorruptBlockBitmap(OV_PLACE(where));
}

// Log positions are byte offsets from the start of the log. Page 1 is the log superblock and
// records start on page 2 behind an 8-byte page header, so with 4096-byte pages the lowest
// accepted position is 8200.
constexpr uint32_t kFirstRecordPosition = 2 * kPageSize + 8;

}  // namespace

// Nothing is checked here: length stays signed, and the callers treat zero or a negative value as
// a record without data.
LogRecord DecodeLogRecord(const uint8_t* d) {
  LogRecord r;
  r.transaction = Common::LoadLe32(d);
  r.backChain = Common::LoadLe32(d + 4);
  r.type = Common::LoadLe16(d + 8);
  r.length = static_cast<int16_t>(Common::LoadLe16(d + 10));
  r.fileset = Common::LoadLe32(d + 16);
  r.inode = Common::LoadLe32(d + 20);
  r.dataType = Common::LoadLe16(d + 24);
  r.lineShift = Common::LoadLe16(d + 26);
  // These are the same four bytes that dataType and lineShift were read from; the record type
  // decides which reading is meant.
  r.extentIndex = Common::LoadLe32(d + 24);
  r.extent = LoadExtent(d + 28);
  return r;
}

LogProcessor::LogProcessor(JFSProcessor& processor, bool readOnly)
    : p_(processor),
      readOnly_(readOnly),
      blockSize_(processor.BlockSize()),
      blocksPerPage_(processor.BlocksPerPage()),
      logEndBlock_(processor.logAddress + processor.logLength),
      data_(kMaxLogRecordData) {
  // io_ must be allocated before CheckBlockMapFile reads through it. That check must pass before
  // the first GetPage of a dmap, because dmap addresses are computed from kBlockMapPos and not
  // looked up in the file's tree.
  io_.Allocate(kPageSize, static_cast<uint64_t>(p_.sectorSize));
  CheckBlockMapFile();
  if (p_.inodeMapPages.empty()) p_.LoadIagBlocks(false);
  // The last dmap: its working map becomes the replay's record of decided
  // blocks, and the blocks past the end of the volume are allocated.
  const uint64_t n = (p_.blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap;
  uint8_t* last = GetPage(kBlockMapPos / blockSize_ + DmapPage(n - 1) * blocksPerPage_);
  // MarkExtent clears a working map the first time it meets a dmap; this one is cleared here, so
  // it is entered as already met.
  touchedDmaps_.insert(n - 1);
  std::memset(last + kDmWorkMap, 0, kDmWords * 4);
  // With a remainder of 100 the first bit set is block 100: word 3, mask 0x08000000, and so on to
  // the end of the dmap. A remainder of 0 means the last dmap is full and nothing is marked.
  for (uint64_t b = p_.blockCount % kBlocksPerDmap; b != 0 && b < kBlocksPerDmap; ++b) {
    uint8_t* word = last + kDmPersistMap + 4 * (b / 32);
    Common::StoreLe32(word, Common::LoadLe32(word) | (0x80000000u >> (b % 32)));
  }
}

LogProcessor::~LogProcessor() = default;

// Walks the extent tree of aggregate inode 2 and demands that its pages lie on the volume in one
// unbroken run. GetPage callers reach a dmap by arithmetic alone, so a file with a gap would make
// them change unrelated blocks.
void LogProcessor::CheckBlockMapFile() {
  uint8_t* page = io_.Data();
  p_.ReadPageAt(kAggregateTablePos + 2 * kInodeSize, page);
  if (!IsFormattedSpecialInode(page)) throw CorruptInode(OV_PLACE("LogProcessor"));
  std::vector<uint8_t> node(page + kInoRoot, page + kInoRoot + kInoRootBytes);
  // Down the leftmost entries to the first leaf; a bounded descent.
  for (int depth = 0; (node[kXtFlag] & kBtLeaf) == 0; ++depth) {
    const uint64_t child = LoadExtent(node.data() + 2 * kXtEntryBytes + kXadExtent).address;
    // The depth limit ends the descent in a damaged tree whose child pointers form a loop.
    if (depth > 8 || !p_.PageInVolume(child)) throw CorruptInode(OV_PLACE("LogProcessor"));
    node.resize(kPageSize);
    p_.ReadBlocks(child, blocksPerPage_, node.data());
    if (LoadExtent(node.data() + kXtSelf).address == child &&
        LoadExtent(node.data() + 2 * kXtEntryBytes + kXadExtent).address == child)
      throw CorruptInode(OV_PLACE("LogProcessor"));
  }
  // The leaves must name one run of pages from byte 65536.
  uint64_t next = (node[kXtFlag] & kBtRoot) ? 0 : Common::LoadLe64(node.data());
  // pageAt is the volume page at which the next extent has to begin.
  uint64_t pageAt = kBlockMapPos / kPageSize;
  // A sibling chain with more leaves than the volume has blocks must be a loop, so the count also
  // bounds this walk.
  for (uint64_t leaves = 0;; ++leaves) {
    const uint32_t limit = (node[kXtFlag] & kBtRoot) ? kXtRootEntries : kXtPageEntries;
    const uint32_t count = Common::LoadLe16(node.data() + kXtNextIndex);
    if (count > limit || leaves > p_.blockCount) BadBlockMap("LogProcessor");
    for (uint32_t k = kXtFirstEntry; k < count; ++k) {
      const Extent e = LoadExtent(node.data() + k * kXtEntryBytes + kXadExtent);
      // If byte 65536 is page 16 and the first extent covers 8 pages, the second one has to start
      // at page 24; anything else is refused.
      if (e.address * blockSize_ != pageAt * kPageSize) BadBlockMap("LogProcessor");
      pageAt += e.length / blocksPerPage_;
    }
    if (next == 0) break;
    if (!p_.PageInVolume(next)) throw CorruptInode(OV_PLACE("LogProcessor"));
    node.resize(kPageSize);
    p_.ReadBlocks(next, blocksPerPage_, node.data());
    next = Common::LoadLe64(node.data());
  }
  // The file must reach past the last dmap; a replay that writes needs it
  // to end one page after it, as a block map of this size does.
  const uint64_t n = (p_.blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap;
  const uint64_t lastDmap = kBlockMapPos / kPageSize + DmapPage(n - 1);
  // pageAt is now one past the last mapped page: lastDmap + 1 means the file ends with the last
  // dmap, lastDmap + 2 that exactly one page follows it.
  if (pageAt < lastDmap + 1 || (!readOnly_ && pageAt != lastDmap + 2)) BadBlockMap("LogProcessor");
}

// Returns the cached image of the page at a block, loading it on first use; with read false a new
// page starts as zeros. The pointer stays valid while the page is in cache_, since map nodes do
// not move and the vectors keep their size. UpdateImap relies on this when it collects many pages
// at once.
uint8_t* LogProcessor::GetPage(uint64_t block, bool read, bool* wasMissing) {
  // The room left is found by subtraction so that a huge block number cannot overflow. With an end
  // of 1000 and 4 blocks per page, block 996 passes and 997 is refused.
  if (block >= logEndBlock_ || logEndBlock_ - block < blocksPerPage_) BadLog("GetPage");
  auto found = cache_.find(block);
  if (wasMissing != nullptr) *wasMissing = found == cache_.end();
  if (found != cache_.end()) return found->second.data();
  // Pages of the cache never overlap: one block has one image.
  auto after = cache_.lower_bound(block);
  // With 4 blocks per page and page 100 cached, a request for block 102 fails here, because 100 +
  // 4 reaches past it. Two images of one block would overwrite each other in the flush.
  if ((after != cache_.end() && after->first < block + blocksPerPage_) ||
      (after != cache_.begin() && std::prev(after)->first + blocksPerPage_ > block))
    BadLog("GetPage");
  std::vector<uint8_t>& page = cache_[block];
  page.assign(kPageSize, 0);
  if (read) {
    p_.ReadBlocks(block, blocksPerPage_, io_.Data());
    std::memcpy(page.data(), io_.Data(), kPageSize);
  }
  return page.data();
}

// Looks in the cache first so that torn pages repaired by ReadPageHeader are seen in their
// repaired form. A page read from the volume is not cached, which keeps unchanged log pages out of
// the flush.
void LogProcessor::ReadLogPage(uint32_t page, uint8_t* out) {
  const uint64_t block = p_.logAddress + uint64_t{page} * blocksPerPage_;
  auto found = cache_.find(block);
  if (found != cache_.end()) {
    std::memcpy(out, found->second.data(), kPageSize);
    return;
  }
  p_.ReadBlocks(block, blocksPerPage_, io_.Data());
  std::memcpy(out, io_.Data(), kPageSize);
}

// The sequence number is stored at bytes 0 and 4088 of a page and the end offset at bytes 6 and
// 4094. The two copies agree when the page was written completely.
void LogProcessor::ReadPageHeader(uint32_t page, uint16_t* end, uint32_t* sequence) {
  std::vector<uint8_t> buf(kPageSize);
  const uint64_t block = p_.logAddress + uint64_t{page} * blocksPerPage_;
  p_.ReadBlocks(block, blocksPerPage_, io_.Data());
  std::memcpy(buf.data(), io_.Data(), kPageSize);
  uint32_t head = Common::LoadLe32(buf.data()), tail = Common::LoadLe32(buf.data() + 4088);
  uint16_t headEnd = Common::LoadLe16(buf.data() + 6),
           tailEnd = Common::LoadLe16(buf.data() + 4094);
  if (head == tail && headEnd == tailEnd) {
    *end = headEnd;
    *sequence = head;
    return;
  }
  // A torn page: differing numbers make it an empty page, differing ends
  // keep the smaller one; the repair lives in the cache.
  if (head != tail) {
    // Taking the smaller number makes the page look old to the search in FindLogEnd: numbers 12
    // and 11 become 11, with an end of 8, which means no records.
    head = tail = std::min(head, tail);
    headEnd = tailEnd = 8;
  } else {
    headEnd = tailEnd = std::min(headEnd, tailEnd);
  }
  Common::StoreLe32(buf.data(), head);
  Common::StoreLe16(buf.data() + 6, headEnd);
  Common::StoreLe32(buf.data() + 4088, tail);
  Common::StoreLe16(buf.data() + 4094, tailEnd);
  // The page is requested without a read because all of it is overwritten here.
  std::memcpy(GetPage(block, false), buf.data(), kPageSize);
  *end = headEnd;
  *sequence = head;
}

// The record pages form a ring from 2 to logPages_ - 1: in a log of 8 pages, page 2 is preceded by
// page 7.
uint32_t LogProcessor::PreviousLogPage(uint32_t page) const {
  return page <= 2 ? logPages_ - 1 : page - 1;
}

// Copies the words that end at the cursor and moves the cursor back to their first byte, so
// successive calls walk toward older data. Nine words ending at offset 20 of page 5 take three
// words from that page, placed last in out, and the first six from the end of page 4.
void LogProcessor::ReadLogWords(uint32_t words, uint8_t* out, uint32_t* offset, uint32_t* page) {
  std::vector<uint8_t> buf(kPageSize);
  uint32_t have = words;  // words still to copy, filled from the end
  uint32_t steps = 0;
  while (have > 0) {
    // Words ending at the start of a page's record area end in the page
    // before it, just ahead of its trailer.
    if (*offset <= 8) {
      *page = PreviousLogPage(*page);
      *offset = 4088;
    }
    // Four pages are enough for the largest request: 8192 bytes are 2048 words and a page holds
    // 1020, so at most two full pages and two partial ones are touched.
    if (*offset > 4088 || *offset % 4 != 0 || *page < 2 || *page >= logPages_ || ++steps > 4)
      BadLog("ReadLogWords");
    ReadLogPage(*page, buf.data());
    const uint32_t available = (*offset - 8) / 4;
    const uint32_t n = std::min(have, available);
    std::memcpy(out + 4 * (have - n), buf.data() + *offset - 4 * n, 4 * n);
    have -= n;
    *offset -= 4 * n;
  }
}

// Sequence numbers rise from page 2 to the newest page and drop behind it, so a binary search
// finds the newest. With 9, 10, 11, 4, 5 on pages 2 to 6, page 4 is tried first and becomes lo,
// page 5 then becomes hi, and page 4 is the result.
int32_t LogProcessor::FindLogEnd() {
  uint16_t endLo, endHi;
  uint32_t seqLo, seqHi;
  uint32_t lo = 2, hi = logPages_ - 1;
  ReadPageHeader(lo, &endLo, &seqLo);
  while (lo + 1 < hi) {
    const uint32_t mid = (lo + hi) / 2;
    uint16_t e;
    uint32_t s;
    ReadPageHeader(mid, &e, &s);
    if (s > seqLo) {
      lo = mid;
      seqLo = s;
      endLo = e;
    } else {
      hi = mid;
    }
  }
  // hi may still be the last page of the log, which the loop has not read, so its header is
  // compared separately.
  ReadPageHeader(hi, &endHi, &seqHi);
  uint32_t page = lo;
  uint16_t end = endLo;
  if (seqHi > seqLo) {
    page = hi;
    end = endHi;
  }
  // An end of 8 is a page with only its header: the newest record ends on the page before it.
  if (end == 8) {
    page = PreviousLogPage(page);
    uint32_t s;
    ReadPageHeader(page, &end, &s);
  }
  const int64_t position = int64_t{page} * kPageSize + end;
  if (position < kFirstRecordPosition || position > int64_t{logPages_} * kPageSize - 36)
    throw UnfinishedTransactions(OV_PLACE("ReplayLog"));
  return static_cast<int32_t>(position);
}

void LogProcessor::ReplayLog() {
  uint8_t* superPage = GetPage(p_.logAddress + blocksPerPage_);
  logPages_ = Common::LoadLe32(superPage + kLogSbSize);
  // A log larger than its extent, or too small to hold a record page,
  // cannot be read.
  if (logPages_ < 3 || uint64_t{logPages_} * blocksPerPage_ > p_.logLength)
    throw UnfinishedTransactions(OV_PLACE("ReplayLog"));
  const int32_t end = FindLogEnd();
  const int64_t highest = int64_t{logPages_} * kPageSize - 36;

  uint32_t position = static_cast<uint32_t>(end);
  uint32_t sync = 0, previousPage = position / kPageSize, pageChanges = 0;
  bool wrapped = false;
  uint8_t descriptor[kLogDescriptorBytes];
  for (;;) {
    if (position / kPageSize != previousPage) {
      previousPage = position / kPageSize;
      // There are logPages_ - 2 record pages, so more changes than that mean the walk has gone
      // round the whole ring without meeting the sync point.
      if (++pageChanges > logPages_ - 2) BadLog("ReplayLog");
    }
    uint32_t page = position / kPageSize, offset = position % kPageSize;
    // A descriptor is stored behind its data. Reading backward therefore yields the length first,
    // and the cursor is then left at the end of the data.
    ReadLogWords(kLogDescriptorBytes / 4, descriptor, &offset, &page);
    const LogRecord r = DecodeLogRecord(descriptor);
    if (r.length > 0) {
      if (static_cast<uint32_t>(r.length) > kMaxLogRecordData) BadLog("ReplayLog");
      // Data is stored in whole words: a length of 10 takes 3 words.
      const uint32_t words = (static_cast<uint32_t>(r.length) + 3) / 4;
      // Clearing removes the bytes of the previous record. Records without data leave data_ as it
      // was, so handlers have to look at r.length before they use it.
      std::fill(data_.begin(), data_.end(), 0);
      ReadLogWords(words, data_.data(), &offset, &page);
    }
    const uint32_t older = page * kPageSize + offset;
    if (older < kFirstRecordPosition || older > highest)
      throw UnfinishedTransactions(OV_PLACE("ReplayLog"));
    if (older == position) BadLog("ReplayLog");
    // The position grows only when the walk steps from page 2 back to the last page, which can
    // happen once in a valid log.
    if (older > position) {
      if (wrapped) BadLog("ReplayLog");
      wrapped = true;
    }
    // Going backward, the first sync point met is the newest. It names the position where the
    // replay may stop, or stands for itself when that field is 0.
    if (r.type == kLogSyncPoint && sync == 0) sync = r.fileset != 0 ? r.fileset : position;
    HandleRecord(r);
    // The record at the sync position is handled before the loop ends.
    if (position == sync) break;
    position = older;
  }

  // These free lists wait until the scan is over, because older records may still fill lines of
  // the pages and the lists are derived from the finished entries.
  for (auto it = extendedDtrees_.rbegin(); it != extendedDtrees_.rend(); ++it)
    InitDtreeFreeList(GetPage(*it), false, blockSize_);

  uint8_t* sb = GetPage(kSuperblockPos / blockSize_);
  if ((Common::LoadLe32(sb + kSbState) & 2) == 0) {
    // The inode map comes first: it may free inode extents through MarkExtent, and UpdateBmap has
    // to see those changes in the persistent maps.
    UpdateImap();
    UpdateBmap();
    mapsRebuilt_ = true;
    sb = GetPage(kSuperblockPos / blockSize_);
    // The state is cleared before the copy so that both superblocks end up the same.
    Common::StoreLe32(sb + kSbState, 0);
    std::memcpy(GetPage(kSecondarySuperblockPos / blockSize_), sb, kPageSize);
    uint8_t* log = GetPage(p_.logAddress + blocksPerPage_);
    Common::StoreLe32(log + kLogSbEnd, static_cast<uint32_t>(end));
    std::memset(log + kLogSbActive, 0, kLogSbActiveBytes);
    Common::StoreLe32(log + kLogSbState, kLogStateReplayed);
  }
  if (!readOnly_) FlushPages();
}

// In a backward scan the commit record is met before the other records of its transaction, so a
// transaction not yet in committed_ never committed and its records are skipped.
void LogProcessor::HandleRecord(const LogRecord& r) {
  switch (r.type) {
    case kLogCommit:
      committed_.insert(r.transaction);
      return;
    case kLogSyncPoint:
    case kLogMount:
      return;
    case kLogRedoPage:
    case kLogNoRedoPage:
    case kLogNoRedoInodeExtent:
    case kLogUpdateMap:
      break;
    default:
      BadLog("ReplayLog");
  }
  if (committed_.count(r.transaction) == 0) return;
  // A zero back chain marks the oldest record of a transaction. Its number is forgotten so that an
  // older transaction with the same number needs a commit record of its own.
  if (r.backChain == 0) committed_.erase(r.transaction);
  switch (r.type) {
    case kLogUpdateMap:
      HandleUpdateMap(r);
      break;
    case kLogNoRedoInodeExtent:
      HandleNoRedoExtent(r);
      break;
    case kLogNoRedoPage:
      HandleNoRedoPage(r);
      break;
    default:
      // Inode page images pass this test because r.inode does not name the inode they describe;
      // its number is inside the image.
      if ((r.dataType & 0x01) != 0 || freedInodes_.count(r.inode) == 0) {
        if (ShouldReplay(r)) ProcessRedoPage(r);
      } else {
        return;  // a freed inode's page images are not applied
      }
      // The page counts as allocated even if ShouldReplay refused its image; MarkExtent lets newer
      // decisions stand.
      if (r.dataType == 0x104 || r.dataType == 0x204 || r.dataType == 0x102)
        MarkExtent(r.extent, true);
      break;
  }
}

// Kind 0x08 carries a list of 16-byte tree entries and 0x04 a list of 8-byte extents, both to be
// freed. Kinds 0x01 and 0x10 use the one extent in the descriptor, 0x01 to free it and 0x10 to
// allocate it.
void LogProcessor::HandleUpdateMap(const LogRecord& r) {
  const uint16_t kind = r.dataType;
  const uint32_t count = r.lineShift;
  const uint8_t* d = data_.data();
  const uint32_t length = r.length > 0 ? static_cast<uint32_t>(r.length) : 0;
  if (kind & 0x08) {
    // The list must fit the data of this record: a count of 3 needs 48 bytes. The product is 64
    // bits wide and cannot overflow.
    if (uint64_t{count} * 16 > length) BadLog("ReplayLog");
    for (uint32_t i = 0; i < count; ++i) MarkExtent(LoadExtent(d + 16 * i + kXadExtent), false);
  } else if (kind & 0x04) {
    if (uint64_t{count} * 8 > length) BadLog("ReplayLog");
    for (uint32_t i = 0; i < count; ++i) MarkExtent(LoadExtent(d + 8 * i), false);
  } else if (kind & (0x01 | 0x10)) {
    if (count > 1) BadLog("ReplayLog");
    MarkExtent(r.extent, (kind & 0x01) == 0);
  }
}

void LogProcessor::HandleNoRedoExtent(const LogRecord& r) {
  for (uint32_t i = 0; i < 4; ++i) {
    // An inode extent spans four pages, and each of them is closed to older images.
    auto& s = states_[r.extent.address + uint64_t{i} * blocksPerPage_];
    if (!s) s = std::make_unique<PageState>();
    s->kind = kPageDropped;
  }
  MarkExtent(r.extent, false);
  // inodeMapPages holds the map's control page first and the IAGs after it, hence one IAG fewer
  // than entries.
  if (r.inode >= p_.inodeMapPages.size() - 1 || r.extentIndex >= kExtentsPerIag)
    BadLog("ReplayLog");
  uint8_t* iag = IagPage(r.inode);
  const size_t x = r.extentIndex;
  // A zero working word means no newer record has decided any of these 32 inodes. Otherwise the
  // extent was in use again later and its entry has to stay.
  if (Common::LoadLe32(iag + kIagWorkMap + 4 * x) == 0) {
    Common::StoreLe32(iag + kIagWorkMap + 4 * x, 0xFFFFFFFFu);
    Common::StoreLe32(iag + kIagPersistMap + 4 * x, 0);
    std::memset(iag + kIagExtents + 8 * x, 0, 8);
  }
}

void LogProcessor::HandleNoRedoPage(const LogRecord& r) {
  if (freedInodes_.count(r.inode) == 0) {
    auto& s = states_[r.extent.address];
    if (!s) s = std::make_unique<PageState>();
    const bool root = (r.dataType & 0x14) == 0x14 || (r.dataType & 0x12) == 0x12;
    // A tree root belongs to one of the eight inodes on the page, so only that root is closed: all
    // nine dtree slots, all xtree entries and the header. The other inodes still accept older
    // images.
    if (root) {
      const uint32_t i = r.inode % 8;
      s->dtreeRootMask[i] = 0x1ff;
      s->lowestRoot[i] = 2;
      s->rootHeader |= static_cast<uint8_t>(0x80 >> i);
    } else if (r.dataType & 0x86) {
      s->kind = kPageDropped;
    }
  }
  if (r.dataType == 0x04) MarkExtent(r.extent, false);
}

// Callers have to check k first. The first use of an IAG clears its working map, whose bits then
// say which inodes a newer record has already decided.
uint8_t* LogProcessor::IagPage(uint32_t k) {
  uint8_t* page = GetPage(p_.inodeMapPages[k + 1]);
  if (touchedIags_.insert(k).second) std::memset(page + kIagWorkMap, 0, 4 * kExtentsPerIag);
  return page;
}

void LogProcessor::FlushPages() {
  const uint64_t ss = static_cast<uint64_t>(p_.sectorSize);
  const size_t most = std::min<size_t>(cache_.size(), 1024);
  if (most == 0) return;
  RawBuffer run;
  run.Allocate(most * kPageSize, ss);
  auto it = cache_.begin();
  while (it != cache_.end()) {
    const uint64_t first = it->first;
    size_t n = 0;
    // The map is sorted by block, so neighbours form runs written in one call. With 4 blocks per
    // page, pages 100, 104 and 112 make two writes, of two pages and of one.
    while (it != cache_.end() && n < most && it->first == first + n * blocksPerPage_) {
      std::memcpy(run.Data() + n * kPageSize, it->second.data(), kPageSize);
      ++n;
      ++it;
    }
    p_.Write(first * p_.sectorsPerBlock, n * kPageSize / ss, run.Data());
  }
}

}  // namespace resizer::jfs
