// Entries of the session tree and the writing of their data.
#include "media/cd_image_file.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/clock.h"
#include "file/file_error.h"

namespace {

constexpr uint64_t kChunkBytes = 65536;
constexpr uint64_t kSectorBytes = 2048;

char16_t AsciiUpper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

int CDImageTimestamp::ZoneMinutes() const {
  int v = typeAndZone & 0xFFF;
  return (v & 0x800) ? v - 0x1000 : v;
}

CDImageTimestamp CDImageTimestamp::Now() {
  const int64_t offset_minutes = -Common::LocalTimeZoneBiasMs() / 60000;
  const time_t local = static_cast<time_t>((Common::CurrentTimeMs() / 1000) + offset_minutes * 60);
  struct tm t {};
  gmtime_r(&local, &t);
  CDImageTimestamp s;
  s.typeAndZone = static_cast<uint16_t>(0x1000 | (offset_minutes & 0xFFF));
  s.year = static_cast<uint16_t>(t.tm_year + 1900);
  s.month = static_cast<uint8_t>(t.tm_mon + 1);
  s.day = static_cast<uint8_t>(t.tm_mday);
  s.hour = static_cast<uint8_t>(t.tm_hour);
  s.minute = static_cast<uint8_t>(t.tm_min);
  s.second = static_cast<uint8_t>(t.tm_sec);
  return s;
}

CDImageFile::CDImageFile(WString n, const CDImageTimestamp& stamp)
    : name(std::move(n)), timestamp(stamp) {}

CDImageFile::~CDImageFile() = default;

CDImageNormalFile::CDImageNormalFile(WString n, std::unique_ptr<si_file> src,
                                     const CDImageTimestamp& stamp)
    : CDImageFile(std::move(n), stamp), source(std::move(src)) {
  if (source) {
    const int64_t s = source->Size();
    size = s > 0 ? s : 0;
  }
}

Common::Error CDImageNormalFile::WriteData(o_file& out) {
  if (size <= 0) return {};
  // One aligned chunk buffer for the whole file: data never sits in memory whole.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  void* raw = nullptr;
  if (posix_memalign(&raw, kSectorBytes, kChunkBytes) != 0)
    return MakeFileError(kFileNoMemory, OV_PLACE("CDImageNormalFile::WriteData"));
  std::unique_ptr<uint8_t, Free> buffer(static_cast<uint8_t*>(raw));
  uint64_t remaining = static_cast<uint64_t>(size);
  bool first = true;
  while (remaining > 0) {
    const uint64_t n = std::min(remaining, kChunkBytes);
    Read(*source, buffer.get(), n);
    if (source->InError()) return source->TakeError();
    const uint64_t padded = (n + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    std::memset(buffer.get() + n, 0, padded - n);
    if (first) PatchFirstBlock(buffer.get());
    first = false;
    Write(out, buffer.get(), padded);
    if (out.InError()) return {};
    remaining -= n;
  }
  return {};
}

void CDImageBoot::PatchFirstBlock(uint8_t* block) {
  Common::StoreLe32(block + 12, extent);
}

CDImageDir::CDImageDir(WString n, CDImageDir* p, const CDImageTimestamp& stamp)
    : CDImageFile(std::move(n), stamp), parent(p ? p : this) {}

CDImageFile* CDImageDir::Find(const WString& wanted) const {
  for (const auto& c : children)
    if (CDImageNamesEqual(c->name, wanted)) return c.get();
  return nullptr;
}

int CDImageDir::IndexOf(const CDImageFile* child) const {
  for (size_t i = 0; i < children.size(); ++i)
    if (children[i].get() == child) return static_cast<int>(i);
  return -1;
}

void CDImageDir::Destroy(const CDImageFile* child) {
  const int i = IndexOf(child);
  if (i < 0) return;
  auto it = std::find(isoChildren.begin(), isoChildren.end(), child);
  if (it != isoChildren.end()) isoChildren.erase(it);
  children.erase(children.begin() + i);
}

int CDImageDir::Depth() const {
  int depth = 0;
  for (const CDImageDir* d = this; d->parent != d; d = d->parent) ++depth;
  return depth;
}

Common::Error CDImageDir::WriteData(o_file& out) {
  for (auto& child : children) {
    const CDImageKind kind = child->GetKind();
    if (kind == kCDImageNormal) {
      Common::Error e = static_cast<CDImageNormalFile&>(*child).WriteData(out);
      if (e || out.InError()) return e;
    }
    if (kind == kCDImageNormal || kind == kCDImageFat) {
      CDImageFile* old = child.get();
      child = MakeOldFileLike(*old);
      std::replace(isoChildren.begin(), isoChildren.end(), old, child.get());
    }
  }
  return {};
}

WString CDImagePathOf(const CDImageDir& dir, const WString& name) {
  WString path = name.empty() ? WString() : u"/" + name;
  for (const CDImageDir* d = &dir; d->parent != d; d = d->parent) path = u"/" + d->name + path;
  return path.empty() ? WString(u"/") : path;
}

bool NeedsUdfEntry(const CDImageFile& file) {
  const CDImageKind kind = file.GetKind();
  if (kind == kCDImageDirectory) return false;
  return kind != kCDImageOld || !static_cast<const CDImageOldFile&>(file).entryWritten;
}

std::unique_ptr<CDImageOldFile> MakeOldFileLike(const CDImageFile& file) {
  auto old = std::make_unique<CDImageOldFile>(file.name, file.timestamp);
  old->isoName = file.isoName;
  old->size = file.size;
  old->extent = file.extent;
  old->udfEntry = file.udfEntry;
  return old;
}

bool CDImageNamesEqual(const WString& a, const WString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}
