// Writing the UDF part of a session: every directory's file entry and file
// identifiers with the file entries of its files, then the file set
// descriptor, both volume descriptor sequences, the integrity descriptor and
// the anchors up to the end of the session.
#include <array>
#include <cstdio>
#include <vector>

#include "common/random.h"
#include "file/file_error.h"
#include "media/cd_image_builder.h"
#include "media/udf_structures.h"

namespace {

using Sector = std::array<uint8_t, 2048>;

std::string MakeVolumeSetId() {
  uint8_t random[8] = {};
  Common::GetRandomBytes(random, sizeof random, false);
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", Common::LoadLe32(random),
                Common::LoadLe32(random + 4));
  return std::string(text, 16);
}

}  // namespace

bool CDImageBuilderISO::WriteUdfTail(o_file& out, uint32_t q) {
  UdfTailInfo info;
  info.fileSetSector = udfEnd_;
  info.rootBlock = root->udfEntry - kUdfPartitionStart;
  info.volumeName = volumeName;
  info.volumeSetId = MakeVolumeSetId();
  info.stamp = root->timestamp;
  info.directories = static_cast<uint32_t>(jolietChain_.size());

  for (CDImageDir* dir : jolietChain_) {
    Sector entry{};
    UdfFileEntryInfo fe;
    fe.directory = true;
    fe.linkCount = 1;
    for (const auto& child : dir->children) fe.linkCount += child->IsDir() ? 1 : 0;
    fe.length = static_cast<uint64_t>(dir->udfSize);
    fe.block = dir->udfEntry + 1 - kUdfPartitionStart;
    fe.uniqueId = dir == root.get() ? 0 : dir->udfEntry;
    fe.location = dir->udfEntry - kUdfPartitionStart;
    fe.stamp = dir->timestamp;
    if (!EncodeUdfFileEntry(entry.data(), fe)) {
      FailFor(kFileCreateError, "CDImageBuilderISO::WriteUdfTail", dir->name,
              "directory larger than one UDF extent");
      return false;
    }
    if (!Emit(out, entry.data(), entry.size())) return false;

    const uint64_t sectors = (static_cast<uint64_t>(dir->udfSize) + 2047) / 2048;
    std::vector<uint8_t> fids(sectors * 2048, 0);
    size_t at = EncodeUdfFid(fids.data(), WString(), true, true,
                             dir->parent->udfEntry - kUdfPartitionStart, fe.block);
    for (const auto& child : dir->children) {
      at += EncodeUdfFid(fids.data() + at, child->name, child->IsDir(), false,
                         child->udfEntry - kUdfPartitionStart,
                         fe.block + static_cast<uint32_t>(at / 2048));
      if (!child->IsDir()) ++info.files;
    }
    if (!Emit(out, fids.data(), fids.size())) return false;

    for (auto& child : dir->children) {
      if (!NeedsUdfEntry(*child)) continue;
      Sector file{};
      UdfFileEntryInfo f;
      f.length = static_cast<uint64_t>(child->size);
      f.block = child->extent - kUdfPartitionStart;
      f.uniqueId = child->udfEntry;
      f.location = child->udfEntry - kUdfPartitionStart;
      f.stamp = child->timestamp;
      if (!EncodeUdfFileEntry(file.data(), f)) {
        FailFor(kFileCreateError, "CDImageBuilderISO::WriteUdfTail", child->name,
                "file larger than a UDF file entry describes");
        return false;
      }
      if (!Emit(out, file.data(), file.size())) return false;
      if (child->GetKind() == kCDImageOld) static_cast<CDImageOldFile&>(*child).entryWritten = true;
    }
  }

  const uint32_t f = udfEnd_;
  std::vector<Sector> tail(34, Sector{});
  EncodeUdfFileSet(tail[0].data(), info);
  for (int i = 0; i < 6; ++i) {
    EncodeUdfSequenceDescriptor(tail[1 + i].data(), i, f + 1, info);
    EncodeUdfSequenceDescriptor(tail[17 + i].data(), i, f + 17, info);
  }
  EncodeUdfIntegrity(tail[33].data(), info);
  for (const Sector& s : tail)
    if (!Emit(out, s.data(), s.size())) return false;

  const uint32_t length = SessionLengthFor(uint64_t{f} - q + 131);
  const uint32_t anchorsEnd = q + length - (gptAtEnd_ ? 9 : 0);
  for (uint32_t sector = f + 34; sector < anchorsEnd; ++sector) {
    Sector anchor{};
    EncodeUdfAnchor(anchor.data(), sector, f);
    if (!Emit(out, anchor.data(), anchor.size())) return false;
  }
  if (!WriteTrailingGpt(out)) return false;
  sessionSectors = length;
  return true;
}
