// Replay of a JFS inline log.
//
// The log is read backward from its end to the newest sync point; records
// of committed transactions lay their after-images over the metadata pages,
// newer images winning over older ones line by line, and allocation
// records mark the block map. Every page the replay changes lives in one
// page cache; the block map and the fileset inode map are then rebuilt from
// their persistent maps inside the cache. Nothing reaches the volume before
// the final flush, so a refused log leaves the volume as it was; a reading
// processor keeps the cache as an overlay of its metadata reads instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fs/framework/raw_buffer.h"
#include "fs/jfs/jfs_layout.h"

namespace resizer {

class JFSProcessor;

namespace jfs {

// The largest record data the log format allows.
constexpr uint32_t kMaxLogRecordData = 8192;

// The log superblock (log page 1).
constexpr uint32_t kLogMagic = 0x87654321;
constexpr size_t kLogSbMagic = 0;
constexpr size_t kLogSbVersion = 4;
constexpr size_t kLogSbSize = 12;
constexpr size_t kLogSbState = 28;
constexpr size_t kLogSbEnd = 32;
constexpr size_t kLogSbActive = 68;
constexpr size_t kLogSbActiveBytes = 2048;
constexpr uint32_t kLogStateReplayed = 1;

// Record types.
constexpr uint16_t kLogCommit = 0x8000;
constexpr uint16_t kLogSyncPoint = 0x4000;
constexpr uint16_t kLogMount = 0x2000;
constexpr uint16_t kLogRedoPage = 0x0800;
constexpr uint16_t kLogNoRedoPage = 0x0080;
constexpr uint16_t kLogNoRedoInodeExtent = 0x0040;
constexpr uint16_t kLogUpdateMap = 0x0008;

constexpr uint32_t kLogDescriptorBytes = 36;

// Page kinds of the replay state; a dropped page takes no older image.
constexpr uint16_t kPageInode = 0x01;
constexpr uint16_t kPageXtree = 0x02;
constexpr uint16_t kPageDtree = 0x04;
constexpr uint16_t kPageData = 0x80;
constexpr uint16_t kPageDropped = 0x1000;

// One record descriptor, decoded.
struct LogRecord {
  uint32_t transaction = 0;
  uint32_t backChain = 0;
  uint16_t type = 0;
  int16_t length = 0;
  uint32_t fileset = 0;  // the sync position of a sync point
  uint32_t inode = 0;    // IAG number of a no-redo inode extent
  uint16_t dataType = 0;
  uint16_t lineShift = 0;  // extent count of an update-map record
  uint32_t extentIndex = 0;
  Extent extent;
};

LogRecord DecodeLogRecord(const uint8_t* descriptor);

class LogProcessor {
 public:
  LogProcessor(JFSProcessor& processor, bool readOnly);
  ~LogProcessor();

  // Replays the log; in writing mode the changed pages are written out.
  void ReplayLog();
  // The replayed pages by block, for a reading processor's overlay.
  std::map<uint64_t, std::vector<uint8_t>> TakePages() { return std::move(cache_); }
  // Whether the replay rebuilt the allocation maps from their persistent
  // maps (a volume whose superblock says its maps are dirty keeps them).
  bool MapsRebuilt() const { return mapsRebuilt_; }

  // What newer records already replayed into one page, so that an older
  // image never overwrites a newer one.
  struct PageState {
    uint16_t kind = 0;
    uint32_t lines[8] = {};   // dtree and data pages: line n at bit 31 - n % 32
    bool headerDone = false;  // xtree page
    uint8_t lowestEntry = 0;  // xtree page: 0 untouched, 255 none yet
    // Inode pages: one bit per inode (0x80 >> i) for each slot replayed.
    uint8_t base = 0, slot1 = 0, slot2 = 0, slot3 = 0, rootHeader = 0, dirRootSeen = 0;
    uint8_t lowestRoot[8] = {};
    uint16_t dtreeRootMask[8] = {};
  };

 private:
  uint8_t* GetPage(uint64_t block, bool read = true, bool* wasMissing = nullptr);
  void ReadLogPage(uint32_t page, uint8_t* out);
  void ReadPageHeader(uint32_t page, uint16_t* end, uint32_t* sequence);
  void ReadLogWords(uint32_t words, uint8_t* out, uint32_t* offset, uint32_t* page);
  uint32_t PreviousLogPage(uint32_t page) const;
  int32_t FindLogEnd();
  void CheckBlockMapFile();

  void HandleRecord(const LogRecord& r);
  void HandleUpdateMap(const LogRecord& r);
  void HandleNoRedoExtent(const LogRecord& r);
  void HandleNoRedoPage(const LogRecord& r);
  bool ShouldReplay(const LogRecord& r);
  void ProcessRedoPage(const LogRecord& r);
  void RedoInodeSegment(const LogRecord& r, PageState& s, uint8_t* page, uint32_t w, uint32_t v,
                        const uint8_t* bytes);
  void RedoXtreeEntries(uint8_t* at, uint32_t w, uint32_t v, const uint8_t* bytes, uint8_t* lowest);
  void NoteInodeImage(const LogRecord& r, const uint8_t* image);
  uint8_t* IagPage(uint32_t k);

  void MarkExtent(const Extent& e, bool allocate);
  void UpdateImap();
  void UpdateBmap();
  void RebuildDmaps(uint64_t dmaps, std::vector<uint64_t>& groupFree, uint64_t* totalFree,
                    int8_t* rootOut);
  void FlushPages();

  JFSProcessor& p_;
  bool readOnly_;
  bool mapsRebuilt_ = false;
  uint32_t blockSize_;
  uint32_t blocksPerPage_;
  uint32_t logPages_ = 0;
  uint64_t logEndBlock_;
  RawBuffer io_;
  std::vector<uint8_t> data_;  // record data, kMaxLogRecordData bytes
  std::set<uint32_t> committed_;
  std::set<uint32_t> freedInodes_;
  std::map<uint64_t, std::unique_ptr<PageState>> states_;
  std::vector<uint64_t> extendedDtrees_;
  std::map<uint64_t, std::vector<uint8_t>> cache_;
  std::set<uint64_t> touchedDmaps_;
  std::set<uint32_t> touchedIags_;
};

// Rebuilds the free-slot list of a dtree page (root false) or of the dtree
// root inside an inode (root true) from its entries.
void InitDtreeFreeList(uint8_t* node, bool root, uint32_t blockSize);

}  // namespace jfs
}  // namespace resizer
