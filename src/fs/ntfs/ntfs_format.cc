// The geometry of a destination volume (fresh, or taken from an NTFS
// source for a later copy) and the format of a new, empty NTFS 1.2 volume:
// boot area, MFT bitmap, MFT with its sixteen system records and mirror,
// up-case table, attribute definitions, log file and cluster bitmap, and the
// root directory's index block.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/shared_tables.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/update_sequence.h"

namespace resizer {

using namespace ntfs;

namespace {

// Works in two stages that share the processor's members. CalculateParameters first settles
// cluster size, cluster requirements, log file size and free space, starting either from the
// target's wishes or from a source volume; it throws when the volume cannot hold the result.
// Format then relies on those members and writes each structure at the position they imply,
// reporting progress after each write step. The reqBlocks_ table links the stages of successive
// copies: entry i is the need with clusters 2^i times the current size.
constexpr uint64_t kEpochDifference = 116444736000000000ull;
constexpr uint64_t kChunkLimit = 4ull << 20;
// This is 2^64 - 256, the highest cluster count accepted.
constexpr uint64_t kMaxClusters = ~uint64_t{0} - 255;
// The 35999 in the cluster calculations is this size less one, which makes the division round up.
constexpr uint32_t kAttrDefBytes = 36000;
constexpr uint32_t kBootAreaTemplate = 3362;

// FormatTables expands each row to 160 bytes: the name as UTF-16 at 0, the type at 0x80, the flags
// at 0x8C and the size limits at 0x90 and 0x98.
struct AttrDefRow {
  const char* name;
  uint32_t type;
  uint32_t flags;
  uint64_t minimum;
  uint64_t maximum;
};

// Rows ascend by type code. A maximum of all ones means no limit.
constexpr AttrDefRow kAttrDefRows[] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},
    {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, ~uint64_t{0}},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},
    {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, ~uint64_t{0}},
    {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {"$DATA", 0x80, 0, 0, ~uint64_t{0}},
    {"$INDEX_ROOT", 0x90, 0x40, 0, ~uint64_t{0}},
    {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, ~uint64_t{0}},
    {"$BITMAP", 0xB0, 0x80, 0, ~uint64_t{0}},
    {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, ~uint64_t{0}},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {"$EA", 0xE0, 0, 0, 65536},
};

// The entries of the root directory's index, in collation order.
constexpr uint64_t kRootEntries[] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};

// The boot code of new volumes. They are not bootable: the code shows a
// message and halts. It sits after the parameter block, which the format
// fills in.
constexpr uint8_t kBootCode[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0xBE, 0x70, 0x7C,  // mov si, 0x7C70 (the message)
    0xFC,              // cld
    0xAC,              // lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz halt
    0xB4, 0x0E,        // mov ah, 0x0E
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 0x10
    0xEB, 0xF2,        // jmp lodsb
    0xF4,              // halt: hlt
    0xEB, 0xFD,        // jmp halt
};
constexpr uint32_t kBootCodeOffset = 0x54;
constexpr char kBootMessage[] = "This volume is not bootable.\r\n";
// Tied to the boot code, which loads the message from 0x7C70, that is, load address 0x7C00 plus
// this offset. Moving the message means changing that instruction too.
constexpr uint32_t kBootMessageOffset = 0x70;

bool Overflows(uint64_t a, uint64_t b) {
  // Compares against the remaining room, so the test itself cannot wrap.
  return a > ~uint64_t{0} - b;
}

// Refuses a copy whose destination cannot hold the source's clusters with
// the metadata made anew, saying how many clusters are missing.
[[noreturn]] void ThrowNoRoom(uint64_t clusters, uint64_t bitmap, uint64_t needed,
                              uint64_t clusterBytes) {
  // Callers get here only when needed exceeds this room, so the difference in the message stays
  // positive.
  const uint64_t room = clusters > bitmap ? clusters - bitmap : 0;
  const std::string text =
      "Resizing is unavailable. The copy needs " + std::to_string(needed) + " clusters of " +
      std::to_string(clusterBytes) +
      " bytes for the source's files and system files with a new log file and MFT bitmap; the "
      "destination has " +
      std::to_string(room) + " besides its cluster bitmap, " + std::to_string(needed - room) +
      " too few.";
  throw ResizeImpossible(text.c_str(), OV_PLACE("CalculateParameters"));
}

}  // namespace

uint64_t NTFSProcessor::FormatTime() {
  // Zero means not taken yet. The first call fixes the time, so everything stamped during one
  // format carries the same value.
  if (formatTime_ == 0) formatTime_ = uint64_t{CurrentTime()} * 10000000 + kEpochDifference;
  return formatTime_;
}

void NTFSProcessor::CalculateFormatParameters(TargetParameters* target) {
  if (sectorSize < 512) throw FormatImpossible(OV_PLACE("CalculateFormatParameters"));
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  const uint32_t preferred = target->preferredSectorsPerBlock;
  const uint32_t a = IsSectorCountValid(preferred) ? preferred : 1;
  // A negative request becomes 0 here instead of a huge unsigned number.
  uint64_t b = target->sectorsPerBlock > 0 ? static_cast<uint64_t>(target->sectorsPerBlock) : 0;
  if (target->sectorsPerBlock == 0) {
    // The default is 4 KiB clusters, halved while they exceed size / 2^19 sectors. With 512-byte
    // sectors, a 1 GiB volume has 2097152 sectors, so m is 4 and c drops from 8 to 4, giving 2 KiB
    // clusters. The lower bound of 1 on m keeps c from reaching 0.
    uint64_t c = target->minimalSize ? 1 : 4095 / ss + 1;
    const uint64_t m = std::max<uint64_t>(1, size >> 19);
    while (c > m) c /= 2;
    b = std::max<uint64_t>(c, a);
  }
  if (!IsSectorCountValid(b)) throw FormatImpossible(OV_PLACE("CalculateFormatParameters"));
  sectorsPerBlock = static_cast<uint32_t>(b);
  // Records are 1 KiB, or one sector where sectors are larger: 2 sectors of 512 bytes, 1 of 4096.
  sectorsPerRecord_ = 1023 / ss + 1;
  indexBlockSectors_ = std::max<uint32_t>(b >= a ? a : 1, 4096 / ss);
  firstRunRecords_ = 16;
  mirroredRecordCount_ = 4;
  const uint64_t spr = sectorsPerRecord_;
  uint64_t n = std::max<uint64_t>(target->initialMftRecords, kFirstUserRecord);
  // Rounds the record count up until the MFT fills whole clusters. With 8 sectors per cluster and
  // 2 per record, 17 records take 34 sectors, hence 5 clusters, which hold 20 records.
  n = b * ((n * spr + b - 1) / b) / spr;
  mftRecordCount_ = n;
  // The table covers cluster sizes from b up to 128 sectors; a b above 128 would make this
  // subtraction wrap.
  const uint32_t shifts = 7 - static_cast<uint32_t>(std::bit_width(b) - 1);
  for (uint32_t i = shifts + 1; i-- > 0;) {
    const uint64_t r = b << i;
    const uint64_t bytes = r * ss;
    // B, O and M are the boot clusters, the MFT bitmap clusters and the mirror's first cluster.
    // With 4 KiB clusters, 512-byte sectors and 16 records, M is 2 + 1 + 4 + 32 + 9 + 1 = 49: boot
    // area, MFT bitmap, MFT, up-case table, attribute definitions and root index.
    const uint64_t B = 8191 / bytes + 1;
    const uint64_t O = (n - 1) / (bytes * 8) + 1;
    const uint64_t M = B + O + n * spr / r + 131071 / bytes + 1 + 35999 / bytes + 1 +
                       (indexBlockSectors_ - 1) / r + 1;
    // Adds the mirror's four records and takes the MFT bitmap out again, because
    // CalculateParameters adds that bitmap itself. In the example above this gives 49 + 1 - 1 =
    // 49.
    reqBlocks_[i] = M + (4 * spr - 1) / r + 1 - O;
    // Only entry 0 describes the cluster size in use, so the positions on the volume come from it.
    if (i == 0) {
      bootClusters_ = static_cast<uint32_t>(B);
      mftBitmapFirstCluster_ = B;
      mftBitmapClusters_ = O;
      mftLcn_ = B + O;
      mftMirrLcn_ = M;
    }
  }
}

void NTFSProcessor::CalculateFromSource(TargetParameters* target, NTFSProcessor& source) {
  // Record and cluster sizes are taken over as sector counts, which hold only if both sectors are
  // equally large.
  if (source.sectorSize != sectorSize) throw SectorSizeMismatch(OV_PLACE("CalculateParameters"));
  // A copy needs the source's whole check: its cluster requirements, the
  // records to rewrite and the used clusters without the metadata made anew.
  if (source.mftRecordCount_ == 0) source.ReadControlStructures(0, nullptr);
  // Bad blocks rule out a copy only where the destination overlaps the source on the same disk.
  // The two comparisons test half-open ranges, so volumes that merely touch do not count.
  if (source.badBlocks != 0 && Fdisk::SameDisk(source.disk, disk) && source.start < start + size &&
      start < source.start + source.size)
    throw BadBlocks(OV_PLACE("CalculateParameters"));
  sectorsPerRecord_ = source.sectorsPerRecord_;
  mftRecordCount_ = source.mftRecordCount_;
  freeMftRecords_ = source.freeMftRecords_;
  hardLinkSurplus_ = source.hardLinkSurplus_;
  fileCount = source.fileCount;
  directoryCount = source.directoryCount;
  totalFileBytes = source.totalFileBytes;
  objIdRecord_ = source.objIdRecord_;
  reparseRecord_ = source.reparseRecord_;
  warnings |= source.warnings & 0x20;
  const uint32_t t = source.sectorsPerBlock;
  uint32_t r = t;
  if (target->sectorsPerBlock != 0) {
    if (target->sectorsPerBlock < 0 ||
        !IsSectorCountValid(static_cast<uint64_t>(target->sectorsPerBlock)))
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    r = static_cast<uint32_t>(target->sectorsPerBlock);
  }
  // Cluster sizes are compared as powers of two; the difference of the logarithms is the shift
  // between the two reqBlocks_ tables.
  const uint32_t logR = static_cast<uint32_t>(std::bit_width(r) - 1);
  const uint32_t logT = static_cast<uint32_t>(std::bit_width(t) - 1);
  // Another cluster size stores compressed units plain: larger clusters
  // need their whole units' clusters, smaller ones lay each unit out whole
  // besides the copy of its data, which is decompressed from there.
  const PlainUnitsEstimate& plain = source.plainUnits_;
  if (r > t) {
    if (source.warnings & 0x20) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    for (uint32_t k = 0; k + (logR - logT) < 8; ++k) {
      // The same cluster size sits further along in the source's table. From 8 to 32 sectors the
      // shift is 2, so entry 0 here comes from the source's entry 2.
      const uint32_t i = k + (logR - logT);
      if (Overflows(source.reqBlocks_[i], plain.Extra(i)))
        throw ResizeImpossible(OV_PLACE("CalculateParameters"));
      reqBlocks_[k] = source.reqBlocks_[i] + plain.Extra(i);
    }
  } else if (r == t) {
    std::copy_n(source.reqBlocks_, 8, reqBlocks_);
  } else {
    const uint32_t u = logT - logR;
    // Bounds the sum before it is shifted, so that need << u below cannot pass 2^64 - 256.
    if (Overflows(source.reqBlocks_[0], plain.UnitClusters()) ||
        source.reqBlocks_[0] + plain.UnitClusters() > (~uint64_t{0} - 255) >> u)
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    const uint64_t need = source.reqBlocks_[0] + plain.UnitClusters();
    // Sizes below the source's have no entry there, so its entry 0 is scaled. From 8 to 2 sectors,
    // u is 2: entry 0 is need times 4, entry 1 need times 2, and entry 2 onwards repeats the
    // source's own figures.
    for (uint32_t k = 0; k < u; ++k) reqBlocks_[k] = need << (u - k);
    for (uint32_t k = 0; u + k < 8; ++k) reqBlocks_[u + k] = source.reqBlocks_[k];
  }
  sectorsPerBlock = r;
  // Keeps the boot area's length in sectors, rounded up to whole clusters: 2 clusters of 8 sectors
  // become 1 of 32.
  bootClusters_ = static_cast<uint32_t>((uint64_t{source.bootClusters_} * t + r - 1) / r);
  std::copy_n(source.indexStatistics_, 7, indexStatistics_);
  std::copy(std::begin(source.label), std::end(source.label), label);
  fixedStart_ = target->keepStart != 0 || start == 0;
  if (!target->newVolumeId) std::memcpy(volumeId, source.volumeId, sizeof volumeId);
  mirroredRecordCount_ = 4;
  firstRunRecords_ = 16;
  indexBlockSectors_ = std::max<uint32_t>(1, 4096 / static_cast<uint32_t>(sectorSize));
}

void NTFSProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (source != nullptr) {
    auto* ntfs = dynamic_cast<NTFSProcessor*>(source);
    // The cast is checked here, which the static_cast further down depends on.
    if (source->GetType() != kFsNTFS || ntfs == nullptr)
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    CalculateFromSource(target, *ntfs);
  } else {
    CalculateFormatParameters(target);
  }
  const uint64_t spc = sectorsPerBlock;
  const uint64_t bytes = ClusterBytes();
  if (spc >= size) throw FormatImpossible(OV_PLACE("CalculateParameters"));
  // A 2 MiB log file in clusters, rounded up; this is the starting minimum.
  uint64_t g = 2097151 / bytes + 1;
  // One sector is held back at the end of the volume for the copy of the boot sector.
  uint64_t e = (size - 1) / spc;
  if (e > kMaxClusters) {
    e = kMaxClusters;
    // Only one-sector clusters can exceed the limit, since size itself has 64 bits, so this
    // product plus one still fits.
    if (disk == nullptr) size = spc * kMaxClusters + 1;
  }
  // Zero bits are handled apart because bits - 1 would wrap.
  auto bitmapClusters = [&](uint64_t bits) { return bits == 0 ? 0 : (bits - 1) / (bytes * 8) + 1; };
  const uint64_t o = bitmapClusters(e);
  const uint64_t l = bitmapClusters(mftRecordCount_);
  if (Overflows(reqBlocks_[0], g) || Overflows(reqBlocks_[0] + g, l))
    throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  // A copy whose room cannot take a 2 MiB log file keeps the source's own,
  // smaller one: a volume as full as its source then still fits.
  if (source != nullptr && (e < o || e - o < reqBlocks_[0] + g + l)) {
    const auto& ntfs = static_cast<const NTFSProcessor&>(*source);
    // The source's log is converted to the new cluster size, rounding up. A length of 0 is
    // ignored, and the minimum is only ever lowered by it.
    const uint64_t sourceLog = (ntfs.logFileClusters_ * ntfs.ClusterBytes() + bytes - 1) / bytes;
    if (sourceLog != 0) g = std::min(g, sourceLog);
  }
  const uint64_t r = reqBlocks_[0] + g + l;
  // Testing e < o first keeps the subtraction from wrapping.
  if (e < o || e - o < r) {
    if (source == nullptr) throw FormatImpossible(OV_PLACE("CalculateParameters"));
    ThrowNoRoom(e, o, r, bytes);
  }
  if (target->minimalSize) {
    // The cluster bitmap must also cover its own clusters, so its size is iterated until it
    // settles. With 512-byte clusters, one bitmap cluster covers 4096; for r = 4096, t = 1 needs
    // 4097 bits and becomes 2, which then covers 4098.
    uint64_t t = 1;
    for (;;) {
      const uint64_t next = bitmapClusters(r + t);
      if (next == t) break;
      t = next;
    }
    blockCount = r + t;
    freeBlocks = 0;
    logFileClusters_ = g;
    // The extra sector holds the boot sector's copy.
    size = spc * blockCount + 1;
  } else {
    // The log aims at about 1% of the volume, at most 64 MiB but no less than g.
    const uint64_t v = std::max(g, std::min<uint64_t>((64ull << 20) / bytes, (e - 1) / 100 + 1));
    const uint64_t step = 16383 / bytes + 1;
    const uint64_t w = e - r - o;
    // Growth beyond g is also held to about 0.5% of the volume and to the spare clusters, in steps
    // of 16 KiB; adding step - 1 before rounding down rounds up where room allows. With 1000000
    // clusters of 4 KiB and ample room, g is 512, v 10000 and step 4, so extra goes from 5003 to
    // 5000 and the log gets 5512 clusters.
    uint64_t extra = std::min(w, step + std::min((e - 1) / 200 + 1, v - g) - 1);
    extra -= extra % step;
    logFileClusters_ = g + extra;
    freeBlocks = w - extra;
    blockCount = e;
  }
  hiddenSectors_ = static_cast<uint32_t>(start - target->hiddenSectorsBase);
  // Runs after the source's label was copied, so a label given by the caller wins.
  if (target->labelGiven) std::copy(std::begin(target->label), std::end(target->label), label);
  volumeFlags_ = target->markDirty;
  // Leaves out the final sector with the boot sector's copy.
  bootTotalSectors_ = spc * blockCount;
}

void NTFSProcessor::Format() {
  if (mftRecordCount_ == 0 || blockCount == 0)
    ThrowInternal("Internal error: format parameters not calculated", OV_PLACE("Format"));
  const uint64_t spc = sectorsPerBlock;
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  // The mirror, the up-case table and the root index are written without the tails of their last
  // clusters, so those sectors are taken out of the expected total. With 64 KiB clusters and
  // 512-byte sectors, the mirror and the root index leave 120 sectors each. A step that writes
  // more or less must be matched here.
  const uint64_t unused = MirrorClusters() * spc - 4ull * sectorsPerRecord_ +
                          UpcaseClusters() * spc - 131072 / ss + RootIndexClusters() * spc -
                          indexBlockSectors_;
  // Used clusters less those tails, plus one for the boot sector's copy at the end.
  countedSectors = spc * (blockCount - freeBlocks) - unused + 1;
  progress.Start(countedSectors, sectorSize);
  mftRunlist_.Clear();
  // The MFT is a single run; its length divides evenly because the record count was rounded to
  // whole clusters.
  mftRunlist_.Add(0, static_cast<int64_t>(mftLcn_),
                  mftRecordCount_ * sectorsPerRecord_ / sectorsPerBlock);
  FormatTime();
  FormatBootArea();
  FormatMftBitmap();
  FormatMft();
  FormatTables();
  FormatLogAndBitmap();
  FormatRootIndex();
  CheckSectorsCopied();
}

void NTFSProcessor::FormatBootArea() {
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  const uint64_t bytes = uint64_t{bootClusters_} * ClusterBytes();
  RawBuffer buffer;
  buffer.Allocate(bytes, static_cast<uint32_t>(ss));
  uint8_t* b = buffer.Data();
  // Fields not set below, among them the FAT fields that NTFS leaves zero, depend on this
  // clearing.
  std::memset(b, 0, bytes);
  static_assert(sizeof kBootCode + kBootCodeOffset <= kBootMessageOffset);
  // A short jump over 0x52 bytes from offset 2 lands on 0x54, which is kBootCodeOffset; the two
  // must change together.
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::memcpy(b + kBootOem, "NTFS    ", 8);
  Common::StoreLe16(b + kBootBytesPerSector, static_cast<uint16_t>(ss));
  b[kBootSectorsPerCluster] = static_cast<uint8_t>(sectorsPerBlock);
  b[0x15] = 0xF8;
  Common::StoreLe32(b + kBootSectorsPerTrack, GetDiskGeometry());
  Common::StoreLe32(b + kBootHiddenSectors, hiddenSectors_);
  b[0x24] = 0x80;
  b[0x26] = 0x80;
  Common::StoreLe64(b + kBootTotalSectors, bootTotalSectors_);
  Common::StoreLe64(b + kBootMftLcn, mftLcn_);
  Common::StoreLe64(b + kBootMftMirrLcn, mftMirrLcn_);
  // NTFS stores sizes below one cluster in this byte as a negative power of two, for example 0xF6
  // (-10) for 1024 bytes.
  b[kBootClustersPerRecord] = static_cast<uint8_t>(EncodeSectorsCount(sectorsPerRecord_));
  b[kBootClustersPerIndex] = static_cast<uint8_t>(EncodeSectorsCount(indexBlockSectors_));
  std::memcpy(b + kBootSerial, volumeId, 8);
  std::memcpy(b + kBootCodeOffset, kBootCode, sizeof kBootCode);
  std::memcpy(b + kBootMessageOffset, kBootMessage, sizeof kBootMessage);
  Common::StoreLe16(b + kBootSignature, 0xAA55);
  static_assert(kBootAreaTemplate <= 8192);
  Write(0, bytes / ss, b);
  // The last sector receives a copy of the first one only, not of the whole boot area.
  Write(size - 1, 1, b);
  progress.Advance(writtenSectors);
}

void NTFSProcessor::FormatMftBitmap() {
  const uint64_t bytes = mftBitmapClusters_ * ClusterBytes();
  RawBuffer buffer;
  buffer.Allocate(bytes, static_cast<uint32_t>(sectorSize));
  std::memset(buffer.Data(), 0, bytes);
  // Two full bytes mark records 0 to 15 as in use; the remaining records stay free.
  buffer.Data()[0] = 0xFF;
  buffer.Data()[1] = 0xFF;
  Write(mftBitmapFirstCluster_ * sectorsPerBlock, mftBitmapClusters_ * sectorsPerBlock,
        buffer.Data());
  progress.Advance(writtenSectors);
}

void NTFSProcessor::FormatMft() {
  const uint64_t recordBytes = RecordSize();
  const uint64_t perCluster = std::max<uint64_t>(1, ClusterBytes() / recordBytes);
  uint64_t batch = std::max<uint64_t>(1, kChunkLimit / recordBytes);
  // Batches are cut to whole clusters, so each write starts on a cluster boundary. With 1 KiB
  // records and 4 KiB clusters, a batch is 4096 records, or 4 MiB.
  batch = std::max(perCluster, batch / perCluster * perCluster);
  batch = std::min(batch, mftRecordCount_);
  RawBuffer buffer;
  buffer.Allocate(batch * recordBytes, static_cast<uint32_t>(sectorSize));
  FileRecord record(*this, false);
  for (uint64_t first = 0; first < mftRecordCount_; first += batch) {
    const uint64_t n = std::min(batch, mftRecordCount_ - first);
    for (uint64_t k = 0; k < n; ++k) {
      record.Init(first + k);
      InitFileRecord(record);
      record.Save(buffer.Data() + k * recordBytes);
    }
    Write(mftLcn_ * sectorsPerBlock + first * sectorsPerRecord_, n * sectorsPerRecord_,
          buffer.Data());
    // The mirror is written from the same buffer, so its records match the MFT byte for byte. A
    // batch smaller than the mirror spreads it over several rounds.
    if (first < mirroredRecordCount_) {
      const uint64_t mirrored = std::min(n, mirroredRecordCount_ - first);
      Write(mftMirrLcn_ * sectorsPerBlock + first * sectorsPerRecord_, mirrored * sectorsPerRecord_,
            buffer.Data());
    }
    progress.Advance(writtenSectors);
  }
}

void NTFSProcessor::FormatTables() {
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  RawBuffer buffer;
  const uint64_t attrDefClusters = 35999 / ClusterBytes() + 1;
  // One buffer serves both tables in turn, so it takes the larger size.
  buffer.Allocate(std::max<uint64_t>(131072, attrDefClusters * ClusterBytes()),
                  static_cast<uint32_t>(ss));
  std::vector<char16_t> table(65536);
  ExpandUpcaseTable(table.data());
  for (uint32_t i = 0; i < 65536; ++i) Common::StoreLe16(buffer.Data() + 2 * i, table[i]);
  Write(FileFirstBlock(10) * sectorsPerBlock, 131072 / ss, buffer.Data());
  // Wipes the up-case table after its write; otherwise its bytes would show in the row gaps and
  // behind the last row.
  std::memset(buffer.Data(), 0, attrDefClusters * ClusterBytes());
  static_assert(sizeof kAttrDefRows / sizeof kAttrDefRows[0] * 160 <= kAttrDefBytes);
  uint8_t* row = buffer.Data();
  for (const AttrDefRow& d : kAttrDefRows) {
    for (uint32_t i = 0; d.name[i] != 0; ++i)
      Common::StoreLe16(row + 2 * i, static_cast<uint8_t>(d.name[i]));
    Common::StoreLe32(row + 0x80, d.type);
    Common::StoreLe32(row + 0x8C, d.flags);
    Common::StoreLe64(row + 0x90, d.minimum);
    Common::StoreLe64(row + 0x98, d.maximum);
    row += 160;
  }
  Write(FileFirstBlock(4) * sectorsPerBlock, attrDefClusters * sectorsPerBlock, buffer.Data());
  progress.Advance(writtenSectors);
}

void NTFSProcessor::FormatLogAndBitmap() {
  const uint64_t clusterBytes = ClusterBytes();
  const uint64_t bitmapLcn = FileFirstBlock(kRecordBitmap);
  const uint64_t bitmapClusters = (blockCount - 1) / (clusterBytes * 8) + 1;
  // Allocation has no gaps, so the clusters after the bitmap are the free ones and those before it
  // are in use.
  const uint64_t firstFree = bitmapLcn + bitmapClusters;
  const uint64_t from = LogFileLcn();
  const uint64_t to = firstFree;
  const uint64_t chunk = std::max<uint64_t>(1, kChunkLimit / clusterBytes);
  RawBuffer buffer;
  buffer.Allocate(std::min(chunk, to - from) * clusterBytes, static_cast<uint32_t>(sectorSize));
  for (uint64_t c = from; c < to; c += chunk) {
    const uint64_t n = std::min(chunk, to - c);
    uint8_t* b = buffer.Data();
    // Suits both regions: an empty NTFS log is filled with 0xFF, and in the bitmap it marks each
    // cluster as used. Bits past blockCount keep this value, so clusters that do not exist never
    // look free.
    std::memset(b, 0xFF, n * clusterBytes);
    // The bitmap bits of the free clusters, inside this chunk.
    const uint64_t chunkFirstBit = c > bitmapLcn ? (c - bitmapLcn) * clusterBytes * 8 : 0;
    const uint64_t chunkBits = n * clusterBytes * 8;
    if (c + n > bitmapLcn) {
      // A chunk may begin in the log and end in the bitmap; offset is where the bitmap starts
      // inside it. If the log starts at cluster 50 and the bitmap at 1000, the first chunk has its
      // bitmap 950 clusters in.
      const uint64_t offset = c < bitmapLcn ? (bitmapLcn - c) * clusterBytes : 0;
      const uint64_t lo = std::max(firstFree, chunkFirstBit);
      // Stops at the end of this chunk's bitmap part or of the volume. On a full volume lo reaches
      // hi at once and nothing is cleared.
      const uint64_t hi = std::min(blockCount, chunkFirstBit + chunkBits - offset * 8);
      for (uint64_t bit = lo; bit < hi; ++bit) {
        uint8_t& byte = b[offset + (bit - chunkFirstBit) / 8];
        byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
      }
    }
    Write(c * sectorsPerBlock, n * sectorsPerBlock, b);
    progress.Advance(writtenSectors);
  }
}

void NTFSProcessor::FormatRootIndex() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  const uint32_t blockBytes = indexBlockSectors_ * ss;
  RawBuffer buffer;
  buffer.Allocate(blockBytes, ss);
  uint8_t* b = buffer.Data();
  std::memset(b, 0, blockBytes);
  std::memcpy(b, "INDX", 4);
  // One saved value for each 512-byte stride plus the sequence number itself: 9 for a 4 KiB block.
  const uint32_t count = blockBytes / kUsaStride + 1;
  Common::StoreLe16(b + kRecUsaOffset, kIndexUsaMinimum);
  Common::StoreLe16(b + kRecUsaCount, static_cast<uint16_t>(count));
  // Entries begin 8-byte aligned after the update array, counted from the index header. For 4 KiB
  // that is 40 + 18 = 58, rounded to 64, less 24, giving 40.
  const uint32_t firstEntry = ((kIndexUsaMinimum + 2 * count + 7) & ~7u) - kIndexBufferHeader;
  Common::StoreLe32(b + kIndexBufferHeader, firstEntry);
  Common::StoreLe32(b + kIndexBufferHeader + 8, blockBytes - kIndexBufferHeader);
  uint32_t at = kIndexBufferHeader + firstEntry;
  uint8_t key[kFileNameMinimum + 32];
  for (uint64_t n : kRootEntries) {
    const uint32_t keyLength = GetFileNameStream(n, key);
    // Entries are padded to 8 bytes, while the key length field keeps the exact size. A one-unit
    // name has a 68-byte key and an 88-byte entry.
    const uint32_t length = kIndexEntryHeader + ((keyLength + 7) & ~7u);
    // Also reserves room for the closing entry, which is added after the loop.
    if (at + length + kIndexEntryHeader > blockBytes)
      ThrowInternal("Internal error: root directory overflowed", OV_PLACE("Format"));
    // System records use their own number as sequence number, except record 0, which uses 1. NTFS
    // compares this with the sequence in the record, so both must agree.
    Common::StoreLe64(b + at, MakeFileReference(n, n == 0 ? 1 : static_cast<uint16_t>(n)));
    Common::StoreLe16(b + at + 8, static_cast<uint16_t>(length));
    Common::StoreLe16(b + at + 10, static_cast<uint16_t>(keyLength));
    std::memcpy(b + at + kIndexEntryHeader, key, keyLength);
    at += length;
  }
  // The closing entry has no key; its flag tells a reader where the index ends.
  Common::StoreLe16(b + at + 8, kIndexEntryHeader);
  Common::StoreLe32(b + at + 12, kIndexEntryLast);
  at += kIndexEntryHeader;
  Common::StoreLe32(b + kIndexBufferHeader + 4, at - kIndexBufferHeader);
  // Must come last before the write: it applies the update sequence to the finished block, and a
  // later change would not be covered.
  PatchRecord(b);
  // The root index block lies directly in front of the MFT mirror.
  Write((mftMirrLcn_ - RootIndexClusters()) * sectorsPerBlock, indexBlockSectors_, b);
  progress.Advance(writtenSectors);
}

}  // namespace resizer
