// The FAT12/16 image builder: tree of 8.3 names, layout, and the image
// stream produced section by section.
#include "media/fat_image_builder.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/byte_order.h"
#include "common/clock.h"
#include "common/random.h"
#include "file/file_error.h"
#include "media/named_file_error.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kMaxFat12Clusters = 4084;   // 4085 is read as FAT16 by checkers
constexpr uint32_t kMaxFat16Clusters = 65524;  // 65525 is read as FAT32
constexpr uint32_t kMaxClusterSectors = 128;
constexpr uint64_t kMaxSourceBytes = 0x80000000;
constexpr uint32_t kFloppySmall = 2880;
constexpr uint32_t kFloppyLarge = 5760;
constexpr uint32_t kRootEntriesPerSector = kSector / 32;
constexpr uint64_t kMaxRootEntries = 0xFFFF;

// Boot sector template: jump, OEM name and a stub (assembled from
// fat_boot_stub.S) that prints the message at 0x64, naming
// the system file it does not load, and hands over to the next boot device
// with INT 18h. Both templates carry it.
constexpr uint8_t kStubCode[] = {0xfa, 0x31, 0xc0, 0x8e, 0xd8, 0x8e, 0xd0, 0xbc, 0x00, 0x7c, 0xfb,
                                 0xbe, 0x64, 0x7c, 0xac, 0x84, 0xc0, 0x74, 0x09, 0xb4, 0x0e, 0xbb,
                                 0x07, 0x00, 0xcd, 0x10, 0xeb, 0xf2, 0xcd, 0x18, 0xf4};
constexpr char kStubMessage[] = "VOLKRIT SYS missing\r\n";

uint32_t CeilDiv(uint64_t a, uint64_t b) {
  return static_cast<uint32_t>((a + b - 1) / b);
}

uint32_t FatSectorsFor(uint32_t clusters) {
  const uint64_t k = clusters <= kMaxFat12Clusters + 1 ? 3 : 4;
  return CeilDiv((uint64_t{clusters} + 2) * k, 1024);
}

uint32_t MaxClusters(uint32_t a, uint32_t s, uint32_t f) {
  uint32_t e =
      f * FatSectorsFor(a / s) >= a ? 1 : FatSectorsFor((a - f * FatSectorsFor(a / s)) / s);
  if (f * e >= a) return 0;
  uint32_t n = (a - f * e) / s;
  uint64_t rest = a - uint64_t{n} * s;
  while (n > 0) {
    const uint64_t need = uint64_t{f} * FatSectorsFor(n);
    if (need <= rest) break;
    uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(n, (need - rest - 1) / s + 1));
    if (c > 1) {
      const uint64_t need2 = uint64_t{f} * FatSectorsFor(n - c);
      c = need2 > rest ? static_cast<uint32_t>(std::min<uint64_t>(n, (need2 - rest - 1) / s + 1))
                       : 1;
    }
    n -= c;
    rest += uint64_t{c} * s;
  }
  return n;
}

bool IsShortNameChar(char16_t c) {
  if (c >= 0x80 || c <= 0x20) return false;
  switch (c) {
    case 0x22:
    case 0x2A:
    case 0x2B:
    case 0x2C:
    case 0x2E:
    case 0x2F:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3E:
    case 0x3F:
    case 0x5B:
    case 0x5C:
    case 0x5D:
    case 0x7C:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool ToShortName(const WString& name, std::array<char, 11>* out) {
  if (name.empty() || name[0] == u'.') return false;
  const size_t dot = name.find(u'.');
  const WString base = name.substr(0, dot);
  const WString ext = dot == WString::npos ? WString() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  out->fill(' ');
  for (size_t i = 0; i < base.size(); ++i) {
    if (!IsShortNameChar(base[i])) return false;
    (*out)[i] = static_cast<char>(base[i] >= u'a' && base[i] <= u'z' ? base[i] - 32 : base[i]);
  }
  for (size_t i = 0; i < ext.size(); ++i) {
    if (!IsShortNameChar(ext[i])) return false;
    (*out)[8 + i] = static_cast<char>(ext[i] >= u'a' && ext[i] <= u'z' ? ext[i] - 32 : ext[i]);
  }
  return true;
}

struct FATImageBuilder::Node {
  std::array<char, 11> shortName{};
  uint32_t firstCluster = 0;
};

struct FATImageBuilder::FileNode : Node {
  std::unique_ptr<si_file> source;
  uint32_t size = 0;
  uint32_t* position = nullptr;
};

struct FATImageBuilder::DirNode : Node {
  DirNode* parent = nullptr;
  std::vector<std::unique_ptr<FileNode>> files;
  std::vector<std::unique_ptr<DirNode>> dirs;
  // Every 8.3 name the directory holds: its subdirectories by name, so that
  // a large directory is searched without a scan per added file.
  std::map<std::array<char, 11>, DirNode*> dirsByName;
  std::set<std::array<char, 11>> fileNames;
  size_t fileCursor = 0;
  size_t dirCursor = 0;
  bool blockRead = false;

  uint64_t Bytes() const {
    const uint64_t entries = files.size() + dirs.size() + (parent ? 2 : 0);
    return std::max<uint64_t>(32, 32 * entries);
  }
};

FATImageBuilder::FATImageBuilder(uint32_t fatCount, bool floppy, bool templateFlag,
                                 uint32_t clusterBytes)
    : floppy_(floppy),
      templateFlag_(templateFlag),
      fatCount_(std::clamp<uint32_t>(fatCount, 1, 2)) {
  const bool power =
      clusterBytes >= 512 && clusterBytes <= 65536 && (clusterBytes & (clusterBytes - 1)) == 0;
  firstClusterSectors_ = (!floppy && power) ? clusterBytes / kSector : 1;
  root_ = std::make_unique<DirNode>();
  root_->shortName.fill(' ');
}

FATImageBuilder::~FATImageBuilder() = default;

void FATImageBuilder::Refuse(Common::ErrorCode code, const char* function, const WString& path,
                             const char* check) {
  SetError(MakeNamedFileError(code, OV_PLACE(function), path, check));
}

FATImageBuilder::Node* FATImageBuilder::CreateDirectoryStructure(const WString& path,
                                                                 WString* leaf) {
  DirNode* dir = root_.get();
  size_t pos = 0;
  for (;;) {
    const size_t sep = path.find_first_of(u"/\\", pos);
    if (sep == WString::npos) break;
    const WString part = path.substr(pos, sep - pos);
    pos = sep + 1;
    if (part.empty()) continue;
    std::array<char, 11> shortName;
    if (!ToShortName(part, &shortName)) {
      Refuse(kFileNotSupported, "FATImageBuilder::CreateDirectoryStructure", path,
             "directory name without an 8.3 form");
      return nullptr;
    }
    if (auto sub = dir->dirsByName.find(shortName); sub != dir->dirsByName.end()) {
      dir = sub->second;
      continue;
    }
    if (dir->fileNames.count(shortName)) {
      Refuse(kFileAlreadyExists, "FATImageBuilder::CreateDirectoryStructure", path,
             "path component names a file");
      return nullptr;
    }
    auto made = std::make_unique<DirNode>();
    made->shortName = shortName;
    made->parent = dir;
    dir->dirsByName[shortName] = made.get();
    dir = made.get();
    made->parent->dirs.push_back(std::move(made));
  }
  *leaf = path.substr(pos);
  return dir;
}

void FATImageBuilder::AddFile(std::unique_ptr<si_file> source, const WString& path,
                              uint32_t* position) {
  if (InError()) return;
  if (state_ >= 2)
    return Refuse(kFileNotSupported, "FATImageBuilder::AddFile", path, "image already read");
  if (!source) return Refuse(kFileOpenError, "FATImageBuilder::AddFile", path);
  const int64_t size = source->Size();
  if (source->InError()) return SetError(source->TakeError());
  if (size < 0 || static_cast<uint64_t>(size) >= kMaxSourceBytes)
    return Refuse(kFileNotSupported, "FATImageBuilder::AddFile", path, "file of 2 GiB or more");
  WString leaf;
  auto* dir = static_cast<DirNode*>(CreateDirectoryStructure(path, &leaf));
  if (!dir) return;
  auto file = std::make_unique<FileNode>();
  if (!ToShortName(leaf, &file->shortName))
    return Refuse(kFileNotSupported, "FATImageBuilder::AddFile", path, "name without an 8.3 form");
  // A file may bear neither the name of another file nor that of a
  // subdirectory: both would be entries of one name in the directory.
  if (dir->fileNames.count(file->shortName))
    return Refuse(kFileAlreadyExists, "FATImageBuilder::AddFile", path, "name already used");
  if (dir->dirsByName.count(file->shortName))
    return Refuse(kFileAlreadyExists, "FATImageBuilder::AddFile", path,
                  "name already used by a directory");
  dir->fileNames.insert(file->shortName);
  file->source = std::move(source);
  file->size = static_cast<uint32_t>(size);
  file->position = position;
  dir->files.push_back(std::move(file));
  state_ = 0;
}

uint64_t FATImageBuilder::Needed(uint32_t s) const {
  uint64_t total = 0;
  std::vector<const DirNode*> pending{root_.get()};
  while (!pending.empty()) {
    const DirNode* d = pending.back();
    pending.pop_back();
    if (d != root_.get()) total += CeilDiv(CeilDiv(d->Bytes(), kSector), s);
    for (const auto& f : d->files) total += CeilDiv(CeilDiv(f->size, kSector), s);
    for (const auto& sub : d->dirs) pending.push_back(sub.get());
  }
  return total;
}

// Clusters and image size at `s` sectors per cluster; false when nothing fits.
bool FATImageBuilder::LayoutWith(uint32_t s, uint32_t* count, uint32_t* total) {
  const uint64_t needed = Needed(s);
  if (!floppy_) {
    if (needed > kMaxFat16Clusters) return false;
    // A count of exactly 4085 is ambiguous between FAT12 and FAT16: one spare
    // cluster makes it plainly FAT16.
    *count = static_cast<uint32_t>(needed == kMaxFat12Clusters + 1 ? needed + 1 : needed);
    *total = 0;
    return true;
  }
  for (uint32_t size : {kFloppySmall, kFloppyLarge}) {
    uint32_t a = MaxClusters(size - 1 - rootSectors_, s, fatCount_);
    if (a == kMaxFat12Clusters + 1) --a;
    if (a > kMaxFat16Clusters) a = kMaxFat16Clusters;
    if (a >= needed) {
      *count = a;
      *total = size;
      return true;
    }
  }
  return false;
}

void FATImageBuilder::Layout() {
  state_ = 1;
  totalSectors_ = 0;
  rootSectors_ = CeilDiv(root_->Bytes(), kSector);
  // The boot sector counts root entries in 16 bits.
  if (uint64_t{rootSectors_} * kRootEntriesPerSector > kMaxRootEntries)
    return NoLayout("more root entries than the boot sector counts");
  uint32_t s = firstClusterSectors_;
  uint32_t count = 0, total = 0;
  while (!LayoutWith(s, &count, &total)) {
    if (s >= kMaxClusterSectors) return NoLayout("contents need more clusters than FAT16 holds");
    s *= 2;
  }
  if (floppy_) {
    for (uint32_t bigger = s * 2; bigger <= kMaxClusterSectors; bigger *= 2) {
      uint32_t c2 = 0, t2 = 0;
      if (!LayoutWith(bigger, &c2, &t2) || t2 > total) continue;
      const uint32_t fatNow = FatSectorsFor(static_cast<uint32_t>(Needed(s)));
      if (t2 < total || FatSectorsFor(static_cast<uint32_t>(Needed(bigger))) < fatNow) {
        s = bigger;
        count = c2;
        total = t2;
      }
    }
  }
  clusterSectors_ = s;
  clusterCount_ = count;
  fatSectors_ = FatSectorsFor(count);
  if (floppy_) {
    totalSectors_ = total;
  } else {
    while ((1 + fatCount_ * fatSectors_ + rootSectors_) % s != 0) ++rootSectors_;
    if (uint64_t{rootSectors_} * kRootEntriesPerSector > kMaxRootEntries)
      return NoLayout("more root entries than the boot sector counts");
    totalSectors_ = 1 + fatCount_ * fatSectors_ + rootSectors_ + clusterCount_ * s;
  }
  AssignClusters();
}

void FATImageBuilder::NoLayout(const char* why) {
  totalSectors_ = 0;
  // Stored at once, so that a caller asking for the size learns it before
  // it writes anything around the image.
  SetError(Common::Error::WithParams(
      kFileNotSupported, Common::MessageText(FileErrorMessage(kFileNotSupported)),
      OV_PLACE("FATImageBuilder::Layout"), {Common::ErrorParam::Narrow("check", why)}));
}

void FATImageBuilder::AssignClusters() {
  const uint32_t dataStart = 1 + fatCount_ * fatSectors_ + rootSectors_;
  uint32_t next = 2;
  auto assign = [&](auto&& self, DirNode& dir) -> void {
    for (auto& f : dir.files) {
      const uint32_t clusters = CeilDiv(CeilDiv(f->size, kSector), clusterSectors_);
      f->firstCluster = clusters ? next : 0;
      if (f->position) *f->position = dataStart + (next - 2) * clusterSectors_;
      next += clusters;
    }
    for (auto& sub : dir.dirs) {
      sub->firstCluster = next;
      next += CeilDiv(CeilDiv(sub->Bytes(), kSector), clusterSectors_);
      self(self, *sub);
    }
  };
  root_->firstCluster = 0;
  assign(assign, *root_);
}

int64_t FATImageBuilder::Size() {
  if (state_ == 0) Layout();
  return int64_t{totalSectors_} * kSector;
}

void FATImageBuilder::Rewind() {
  SetFileError(kFileNotSupported, OV_PLACE("FATImageBuilder::Rewind"));
}

void FATImageBuilder::BuildBootSector() {
  buffer_.assign(std::max<uint64_t>(kSector, uint64_t{fatSectors_} * kSector), 0);
  uint8_t* b = buffer_.data();
  b[0] = 0xEB;
  b[1] = 0x42;
  b[2] = 0x90;
  std::memcpy(b + 3, "VOLKRIT0", 8);
  std::memcpy(b + 0x44, kStubCode, sizeof kStubCode);
  std::memcpy(b + 0x64, kStubMessage, sizeof kStubMessage);
  const bool floppySize = totalSectors_ == kFloppySmall || totalSectors_ == kFloppyLarge;
  const uint64_t used = 1 + uint64_t{fatCount_} * fatSectors_ + rootSectors_ +
                        uint64_t{clusterCount_} * clusterSectors_;
  const uint32_t t =
      totalSectors_ >= used + clusterSectors_ ? static_cast<uint32_t>(used) : totalSectors_;
  Common::StoreLe16(b + 11, kSector);
  b[13] = static_cast<uint8_t>(clusterSectors_);
  Common::StoreLe16(b + 14, 1);
  b[16] = static_cast<uint8_t>(fatCount_);
  Common::StoreLe16(b + 17, static_cast<uint16_t>(rootSectors_ * 16));
  Common::StoreLe16(b + 19, t < 0x10000 ? static_cast<uint16_t>(t) : 0);
  b[21] = floppySize ? 0xF0 : 0xF8;
  Common::StoreLe16(b + 22, static_cast<uint16_t>(fatSectors_));
  Common::StoreLe16(b + 24, totalSectors_ == kFloppySmall   ? 18
                            : totalSectors_ == kFloppyLarge ? 36
                                                            : 63);
  Common::StoreLe16(b + 26, floppySize ? 2 : 255);
  Common::StoreLe32(b + 32, t);
  b[38] = 0x29;
  Common::GetRandomBytes(b + 39, 4, false);
  // "NO NAME" is the no-label value; a label of blanks is refused by checkers.
  std::memcpy(b + 43, "NO NAME    ", 11);
  std::memcpy(b + 54, clusterCount_ > kMaxFat12Clusters + 1 ? "FAT16   " : "FAT12   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  sectionLength_ = kSector;
  sectionPos_ = 0;
}

void FATImageBuilder::BuildFat() {
  std::fill(buffer_.begin(), buffer_.end(), 0);
  const bool fat12 = clusterCount_ <= kMaxFat12Clusters + 1;
  const uint8_t media =
      totalSectors_ == kFloppySmall || totalSectors_ == kFloppyLarge ? 0xF0 : 0xF8;
  auto set = [&](uint32_t n, uint32_t v) {
    if (fat12) {
      uint8_t* p = buffer_.data() + n * 3 / 2;
      uint16_t w = Common::LoadLe16(p);
      w = (n & 1) ? static_cast<uint16_t>((w & 0x000F) | (v << 4))
                  : static_cast<uint16_t>((w & 0xF000) | (v & 0xFFF));
      Common::StoreLe16(p, w);
    } else {
      Common::StoreLe16(buffer_.data() + 2 * n, static_cast<uint16_t>(v));
    }
  };
  const uint32_t end = fat12 ? 0xFFF : 0xFFFF;
  set(0, (end & ~0xFFu) | media);
  set(1, end);
  auto chain = [&](uint32_t first, uint64_t bytes) {
    const uint32_t n = CeilDiv(CeilDiv(bytes, kSector), clusterSectors_);
    for (uint32_t i = 0; i < n; ++i) set(first + i, i + 1 < n ? first + i + 1 : end);
  };
  auto walk = [&](auto&& self, const DirNode& dir) -> void {
    for (const auto& f : dir.files)
      if (f->size) chain(f->firstCluster, f->size);
    for (const auto& sub : dir.dirs) {
      chain(sub->firstCluster, sub->Bytes());
      self(self, *sub);
    }
  };
  walk(walk, *root_);
  sectionLength_ = uint64_t{fatSectors_} * kSector;
  sectionPos_ = 0;
}

void FATImageBuilder::SetTimeStamp() {
  const time_t local =
      static_cast<time_t>((Common::CurrentTimeMs() - Common::LocalTimeZoneBiasMs()) / 1000);
  struct tm t {};
  gmtime_r(&local, &t);
  dosTime_ = static_cast<uint16_t>(t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec / 2);
  dosDate_ = static_cast<uint16_t>(std::max(0, t.tm_year + 1900 - 1980) * 512 +
                                   (t.tm_mon + 1) * 32 + t.tm_mday);
}

void FATImageBuilder::BuildDirectoryBlock(DirNode& dir) {
  const uint64_t bytes = dir.parent
                             ? uint64_t{CeilDiv(CeilDiv(dir.Bytes(), kSector), clusterSectors_)} *
                                   clusterSectors_ * kSector
                             : uint64_t{rootSectors_} * kSector;
  buffer_.assign(bytes, 0);
  size_t at = 0;
  auto entry = [&](const std::array<char, 11>& name, bool directory, uint32_t cluster,
                   uint32_t size) {
    uint8_t* e = buffer_.data() + at;
    std::memcpy(e, name.data(), 11);
    e[11] = directory ? 0x10 : 0;
    e[12] = 0x18;
    Common::StoreLe16(e + 14, dosTime_);
    Common::StoreLe16(e + 16, dosDate_);
    Common::StoreLe16(e + 18, dosDate_);
    Common::StoreLe16(e + 22, dosTime_);
    Common::StoreLe16(e + 24, dosDate_);
    Common::StoreLe16(e + 26, static_cast<uint16_t>(cluster));
    Common::StoreLe32(e + 28, size);
    at += 32;
  };
  if (dir.parent) {
    std::array<char, 11> dot, dotdot;
    dot.fill(' ');
    dotdot.fill(' ');
    dot[0] = dotdot[0] = dotdot[1] = '.';
    entry(dot, true, dir.firstCluster, 0);
    entry(dotdot, true, dir.parent->firstCluster, 0);
  }
  for (const auto& f : dir.files) entry(f->shortName, false, f->firstCluster, f->size);
  for (const auto& sub : dir.dirs) entry(sub->shortName, true, sub->firstCluster, 0);
  sectionLength_ = bytes;
  sectionPos_ = 0;
}

bool FATImageBuilder::NextSectionOf(DirNode& dir) {
  if (!dir.blockRead) {
    dir.blockRead = true;
    BuildDirectoryBlock(dir);
    return true;
  }
  while (dir.fileCursor < dir.files.size()) {
    FileNode& f = *dir.files[dir.fileCursor++];
    if (f.size == 0) continue;
    streamFile_ = &f;
    streamRead_ = 0;
    f.source->Rewind();
    if (f.source->InError()) {
      SetError(f.source->TakeError());
      return false;
    }
    sectionLength_ =
        uint64_t{CeilDiv(CeilDiv(f.size, kSector), clusterSectors_)} * clusterSectors_ * kSector;
    sectionPos_ = 0;
    return true;
  }
  while (dir.dirCursor < dir.dirs.size()) {
    if (NextSectionOf(*dir.dirs[dir.dirCursor])) return true;
    if (InError()) return false;
    ++dir.dirCursor;
  }
  return false;
}

bool FATImageBuilder::NextSection() {
  // A file's data is read once: its source is released as soon as the
  // stream has passed it, so no more files are open than are being read.
  if (streamFile_) streamFile_->source.reset();
  streamFile_ = nullptr;
  switch (state_) {
    case 2:
      BuildFat();
      state_ = fatCount_ == 2 ? 3 : 4;
      return true;
    case 3:
      sectionPos_ = 0;
      state_ = 4;
      return true;
    case 4:
      SetTimeStamp();
      state_ = 5;
      [[fallthrough]];
    case 5:
      if (NextSectionOf(*root_)) return true;
      if (InError()) return false;
      state_ = 6;
      [[fallthrough]];
    default: {
      // The stream always reaches the size it announced (floppy images end in
      // free clusters).
      const uint64_t announced = uint64_t{totalSectors_} * kSector;
      if (produced_ >= announced) return false;
      buffer_.assign(std::min<uint64_t>(announced - produced_, 65536), 0);
      sectionLength_ = buffer_.size();
      sectionPos_ = 0;
      return true;
    }
  }
}

void FATImageBuilder::Read(void* out, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  if (state_ < 2) {
    if (state_ == 0) Layout();
    if (InError()) return;
    if (totalSectors_ == 0)
      return SetFileError(kFileNotSupported, OV_PLACE("FATImageBuilder::Read"));
    BuildBootSector();
    state_ = 2;
  }
  auto* dst = static_cast<uint8_t*>(out);
  while (count < size) {
    if (sectionPos_ == sectionLength_ && !NextSection()) return;
    const uint64_t n = std::min(size - count, sectionLength_ - sectionPos_);
    if (streamFile_) {
      const uint64_t dataLeft =
          streamFile_->size > sectionPos_ ? streamFile_->size - sectionPos_ : 0;
      const uint64_t fromSource = std::min(n, dataLeft);
      if (fromSource > 0) {
        ::Read(*streamFile_->source, dst + count, fromSource);
        if (streamFile_->source->InError()) return SetError(streamFile_->source->TakeError());
      }
      std::memset(dst + count + fromSource, 0, n - fromSource);
    } else {
      std::memcpy(dst + count, buffer_.data() + sectionPos_, n);
    }
    sectionPos_ += n;
    produced_ += n;
    count += n;
  }
}
