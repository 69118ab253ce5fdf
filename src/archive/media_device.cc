// Device records and device paths.
#include "archive/media_device.h"

#include <atomic>

#include "file/dir_types.h"

namespace backupmedia {

namespace {

// Matches device paths to device records and holds the one process-wide pointer to the
// removable-media writers. FindDeviceRecord takes the kind from the path's prefix, cuts three
// fields at '|' and scores each record of that kind against them. Widen turns '|' into '_' in
// record text, so the texts compared with it cannot contain the separator. The pointer is atomic
// but not owned, so the writers must outlive their registration.
std::atomic<RemovableMediaWriters*> registered{nullptr};

struct Prefix {
  const char16_t* text;
  uint32_t kind;
};
constexpr Prefix kPrefixes[] = {
    {u"\\backupserver\\", kMediaBackupServer},
    {u"\\cdrecorder\\", kMediaOpticalRecorder},
    {u"\\taperecorder\\", kMediaTapeDrive},
};

// A narrow record text as 16-bit units, each '|' read as '_'.
WString Widen(const std::string& text) {
  WString out;
  // The unsigned loop variable keeps bytes above 0x7F positive: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (unsigned char c : text) out.push_back(c == '|' ? u'_' : static_cast<char16_t>(c));
  return out;
}

bool StartsWith(const char16_t* text, const char16_t* prefix) {
  for (; *prefix != 0; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

RemovableMediaWriters::~RemovableMediaWriters() = default;

void SetRemovableMediaWriters(RemovableMediaWriters* writers) {
  registered.store(writers);
}
RemovableMediaWriters* GetRemovableMediaWriters() {
  return registered.load();
}

void BuildDeviceDisplayName(WString& out, const MediaDeviceInfo& record) {
  out = Widen(record.vendor) + u"\\" + Widen(record.product);
  if (!record.revision.empty()) out += u" " + Widen(record.revision);
}

const MediaDeviceInfo* FindDeviceRecord(const char16_t*& path,
                                        const std::vector<MediaDeviceInfo>& records) {
  if (records.empty() || path == nullptr) return nullptr;
  uint32_t kind = 0;
  const char16_t* fields = path;
  for (const Prefix& prefix : kPrefixes) {
    if (StartsWith(path, prefix.text)) {
      kind = prefix.kind;
      fields = path + Length(prefix.text);
      break;
    }
  }
  WString field[3];
  const char16_t* at = fields;
  for (WString& f : field) {
    const char16_t* bar = at;
    while (*bar != 0 && *bar != u'|') ++bar;
    if (*bar == 0) return nullptr;
    f.assign(at, static_cast<size_t>(bar - at));
    at = bar + 1;
  }
  // From here on the caller's path has moved, even when the prefix was unknown and null is
  // returned; a path with fewer than three bars leaves it untouched.
  path = at;
  if (kind == 0) return nullptr;
  const MediaDeviceInfo* best = nullptr;
  int bestScore = 0;
  for (const MediaDeviceInfo& record : records) {
    if (record.kind != kind) continue;
    // Any record of the right kind scores at least 1, so it can win without a single match. A
    // display name match alone gives 1 + 8 = 9 and beats node plus vendor-product, 3 + 4 = 7.
    int score = field[0] == Widen(record.devicePath) ? 3 : 1;
    if (!field[1].empty() && !record.noNameCompare && field[1] == record.displayName) score += 8;
    WString vendorProduct;
    BuildDeviceDisplayName(vendorProduct, record);
    if (field[2] == vendorProduct) score += 4;
    if (score > bestScore) {
      best = &record;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace backupmedia
