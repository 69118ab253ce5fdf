// Writing one session sequentially to an output: system area, volume
// descriptors, path tables and directories of both trees, boot catalog and
// images, file data, then either the open special file or the closing UDF
// tail or padding. Also the streaming and closing of the special file.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "file/file_error.h"
#include "media/cd_image_builder.h"
#include "media/cd_image_records.h"
#include "media/hybrid_tables.h"
#include "media/udf_structures.h"

namespace {

// Turns the laid-out tree into one forward stream of sectors. AllocateSession fixes the extents
// first, because descriptors and directories name sectors that are written after them; each writer
// then has to emit just the space the layout gave it, in the same order. Output errors move into
// the builder's slot and stop the chain of writers. With a special file, BurnEx returns after the
// data and the GPT step, Write passes bytes to the remembered output, and Flush fixes the final
// length and closes the session. sessionSectors carries the count between them.
constexpr uint32_t kSystemAreaBytes = 16 * kSectorBytes;
constexpr uint32_t kGptSectors = 9;

using Sector = std::array<uint8_t, kSectorBytes>;

// A directory's records: "." and "..", then those the callback iterates.
template <typename ForEach>
std::vector<uint8_t> BuildDirectory(uint64_t size, uint32_t selfExtent, uint32_t selfSize,
                                    const CDImageTimestamp& selfStamp, uint32_t parentExtent,
                                    uint32_t parentSize, const CDImageTimestamp& parentStamp,
                                    ForEach&& forEach) {
  std::vector<uint8_t> bytes(size, 0);
  IsoRecordPacker packer;
  // Reserves the 34-byte "." and ".." records written just below, so the first record from the
  // callback is placed after them.
  packer.Place(68);
  const uint8_t dot = 0, dotdot = 1;
  EncodeDirectoryRecord(bytes.data(), selfExtent, selfSize, selfStamp, kIsoFlagDirectory, &dot, 1);
  EncodeDirectoryRecord(bytes.data() + 34, parentExtent, parentSize, parentStamp, kIsoFlagDirectory,
                        &dotdot, 1);
  forEach([&](const std::string& name, uint32_t extent, uint32_t length, uint8_t flags,
              const CDImageTimestamp& stamp) {
    // ISO 9660 does not let a directory record cross a sector boundary, so the offset comes from
    // the packer and not from adding up lengths. Skipped bytes stay zero from the initial fill.
    const uint64_t at = packer.Place(IsoRecordLength(name.size()));
    if (at + IsoRecordLength(name.size()) > bytes.size()) return;  // sized by the same rule
    EncodeDirectoryRecord(bytes.data() + at, extent, length, stamp, flags,
                          reinterpret_cast<const uint8_t*>(name.data()), name.size());
  });
  return bytes;
}

}  // namespace

// The global Write is named explicitly because the member Write would hide it. On failure the
// error leaves the output and is stored in the builder.
bool CDImageBuilderISO::Emit(o_file& out, const void* data, uint64_t size) {
  ::Write(out, data, size);
  if (!out.InError()) return true;
  SetError(out.TakeError());
  return false;
}

bool CDImageBuilderISO::WriteSystemArea(o_file& out) {
  std::vector<uint8_t> area(kSystemAreaBytes, 0);
  // Has to run before WriteBootData, which releases the disk image and clears bootFlags. With a
  // GPT this step also fills gptBackup_, which WriteBackupGpt or WriteTrailingGpt emits later.
  if (hybrid && bootFlags != 0) {
    const uint32_t diskExtent = diskImage ? diskImage->extent : 0;
    const int64_t diskBytes = diskImage ? diskImage->size : 0;
    if (withGpt_)
      BuildProtectiveGptArea(area.data(), diskExtent, diskBytes, gptLastLba_, &gptBackup_);
    else
      BuildHybridMbr(area.data(), diskExtent, diskBytes, bootFlags);
  }
  return Emit(out, area.data(), area.size());
}

bool CDImageBuilderISO::WriteVolumeDescriptors(o_file& out) {
  IsoVolumeInfo info;
  info.volumeSectors = sessionSectors;
  info.rootStamp = root->timestamp;
  info.pathTableBytes = isoTableBytes_;
  // The 16 sectors of system area and 16 of descriptors come first. For a session at 0 with
  // one-sector tables, the L table is at 32 and the M table at 33.
  info.lTableSector = sessionStart_ + 32;
  info.mTableSector = info.lTableSector + isoTableSectors_;
  info.rootExtent = root->isoExtent;
  info.rootSize = static_cast<uint32_t>(root->isoSize);
  IsoVolumeInfo joliet = info;
  joliet.pathTableBytes = jolietTableBytes_;
  // The Joliet tables follow the ISO directories, so their place is the ISO root's extent plus the
  // sectors of each directory in isoChain_. With the root at 34 and a single one-sector directory,
  // the L table is at 35.
  joliet.lTableSector = root->isoExtent;
  for (const CDImageDir* d : isoChain_)
    joliet.lTableSector += static_cast<uint32_t>(d->isoSize / kSectorBytes);
  joliet.mTableSector = joliet.lTableSector + jolietTableSectors_;
  joliet.rootExtent = root->extent;
  joliet.rootSize = static_cast<uint32_t>(root->size);

  std::vector<Sector> sectors;
  // The returned pointer is good only until the next add, which may reallocate the vector; each
  // encoder finishes with its sector before another is added.
  auto add = [&]() -> uint8_t* { return sectors.emplace_back(Sector{}).data(); };
  EncodePrimaryDescriptor(add(), info, volumeName);
  // Must come second: El Torito expects the boot record in sector 17, right after the primary
  // descriptor.
  if (bootCatalog != 0) EncodeBootRecord(add(), bootCatalog);
  EncodeJolietDescriptor(add(), joliet, volumeName);
  EncodeTerminator(add());
  if (udf)
    for (const char* id : {"BEA01", "NSR02", "TEA01"}) EncodeUdfRecognition(add(), id);
  while (sectors.size() < 16) add();
  for (const Sector& s : sectors)
    if (!Emit(out, s.data(), s.size())) return false;
  return true;
}

bool CDImageBuilderISO::WriteIsoTree(o_file& out) {
  // The little-endian table goes first and the big-endian one second, matching lTableSector and
  // mTableSector.
  for (bool big : {false, true}) {
    std::vector<uint8_t> table(uint64_t{isoTableSectors_} * kSectorBytes, 0);
    size_t at = 0;
    for (const CDImageDir* d : isoChain_)
      at += EncodePathTableRecord(
          table.data() + at, big, d->isoExtent, static_cast<uint16_t>(d->parent->isoNumber),
          reinterpret_cast<const uint8_t*>(d->isoName.data()), d->isoName.size());
    if (!Emit(out, table.data(), table.size())) return false;
  }
  for (const CDImageDir* d : isoChain_) {
    const CDImageDir& p = *d->parent;
    auto bytes = BuildDirectory(
        static_cast<uint64_t>(d->isoSize), d->isoExtent, static_cast<uint32_t>(d->isoSize),
        d->timestamp, p.isoExtent, static_cast<uint32_t>(p.isoSize), p.timestamp, [&](auto&& put) {
          size_t i = 0;
          // Pairs the nth record with the nth entry of isoChildren for its timestamp, so
          // ForEachIsoRecord has to give one record per child in that order.
          ForEachIsoRecord(*d, [&](const std::string& n, uint32_t e, uint32_t l, uint8_t f) {
            put(n, e, l, f, d->isoChildren[i++]->timestamp);
          });
        });
    if (!Emit(out, bytes.data(), bytes.size())) return false;
  }
  return true;
}

bool CDImageBuilderISO::WriteJolietTree(o_file& out) {
  for (bool big : {false, true}) {
    std::vector<uint8_t> table(uint64_t{jolietTableSectors_} * kSectorBytes, 0);
    size_t at = 0;
    for (const CDImageDir* d : jolietChain_) {
      std::string name = d == root.get() ? std::string(1, '\0') : JolietNameBytes(d->name);
      at += EncodePathTableRecord(table.data() + at, big, d->extent,
                                  static_cast<uint16_t>(d->parent->jolietNumber),
                                  reinterpret_cast<const uint8_t*>(name.data()), name.size());
    }
    if (!Emit(out, table.data(), table.size())) return false;
  }
  for (const CDImageDir* d : jolietChain_) {
    const CDImageDir& p = *d->parent;
    auto bytes = BuildDirectory(
        static_cast<uint64_t>(d->size), d->extent, static_cast<uint32_t>(d->size), d->timestamp,
        p.extent, static_cast<uint32_t>(p.size), p.timestamp, [&](auto&& put) {
          // Records come child by child; a multi-extent file repeats its child.
          const CDImageFile* current = nullptr;
          size_t next = 0;
          // The callback does not say which child a record belongs to, so it is tracked here.
          // kCDImageSpecialUdf children are stepped over because they yield no Joliet record. For
          // a file of three records the first two carry the multi-extent flag and keep current;
          // the third clears it, and the next record moves on.
          ForEachJolietRecord(*d, [&](const std::string& n, uint32_t e, uint32_t l, uint8_t f) {
            if (!current) {
              while (d->children[next]->GetKind() == kCDImageSpecialUdf) ++next;
              current = d->children[next++].get();
            }
            put(n, e, l, f, current->timestamp);
            if (!(f & kIsoFlagMultiExtent)) current = nullptr;
          });
        });
    if (!Emit(out, bytes.data(), bytes.size())) return false;
  }
  return true;
}

bool CDImageBuilderISO::WriteBootData(o_file& out) {
  if (bootLoadSectors != 0 || (bootFlags & kBootEfi)) {
    Sector catalog{};
    EncodeBootCatalog(catalog.data(), bootLoadSectors, bootImage ? bootImage->extent : 0,
                      (bootFlags & kBootEfi) != 0, diskImage ? diskImage->extent : 0);
    if (!Emit(out, catalog.data(), catalog.size())) return false;
  }
  for (auto* image : {&bootImage, &diskImage}) {
    if (!*image) continue;
    // Two failure channels: a returned error comes back from the image's WriteData, while a failed
    // output keeps its error in its own slot.
    Common::Error e = (*image)->WriteData(out);
    if (e) {
      SetError(e);
      return false;
    }
    if (out.InError()) {
      SetError(out.TakeError());
      return false;
    }
    // Releasing the images and clearing the flags lets a later session be burned, since BurnEx
    // refuses boot images at any start other than sector 0.
    image->reset();
  }
  bootFlags = 0;
  bootLoadSectors = 0;
  return true;
}

bool CDImageBuilderISO::WriteBackupGpt(o_file& out) {
  // gptAtEnd_ decides between this place and WriteTrailingGpt, so the backup is written once.
  if (!withGpt_ || gptAtEnd_) return true;
  return Emit(out, gptBackup_.data(), gptBackup_.size());
}

bool CDImageBuilderISO::WriteTrailingGpt(o_file& out) {
  if (!gptAtEnd_) return true;
  return Emit(out, gptBackup_.data(), gptBackup_.size());
}

bool CDImageBuilderISO::PadSession(o_file& out, uint32_t sectorsWritten) {
  const uint32_t total = SessionLengthFor(sectorsWritten);
  const Sector zero{};
  // Leaves room for the trailing GPT. With 100 sectors used the total is 608, so 508 blank sectors
  // follow, or 499 and then the 9 of the GPT.
  for (uint32_t n = sectorsWritten; n + (gptAtEnd_ ? kGptSectors : 0) < total; ++n) {
    uint64_t count = 0;
    out.Write(zero.data(), zero.size(), count);
    // A short write without an error is treated as a full disc; otherwise the sector count would
    // run ahead of the output.
    if (!out.InError() && count != zero.size())
      out.SetFileError(kFileDiskFull, OV_PLACE("PadSession"));
    if (out.InError()) {
      SetError(out.TakeError());
      return false;
    }
  }
  if (!WriteTrailingGpt(out)) return false;
  sessionSectors = total;
  return true;
}

void CDImageBuilderISO::CloseOutput(o_file& out) {
  out.Flush();
  if (out.InError()) SetError(out.TakeError());
}

void CDImageBuilderISO::BurnEx(o_file* out, uint32_t q, uint32_t e) {
  if (InError()) return;
  if (!out) return Fail(kFileWriteError, "CDImageBuilderISO::BurnEx");
  if (out->InError()) return SetError(out->TakeError());
  // Widened to 64 bits so that a start near the top of the 32-bit range cannot wrap and pass the
  // test.
  if (uint64_t{e} < uint64_t{q} + 608) return Fail(kFileDiskFull, "CDImageBuilderISO::BurnEx");
  if ((bootImage || diskImage || fatBuilder) && q != 0)
    return Fail(kFileCreateError, "CDImageBuilderISO::BurnEx");
  // Done before AllocateSession, which has to place the finished FAT image like any other disk
  // image.
  if (fatBuilder) {
    std::unique_ptr<si_file> image = std::move(fatBuilder);
    diskImage = std::make_unique<CDImageNormalFile>(WString(), std::move(image), root->timestamp);
    if (diskImage->source->InError()) return SetError(diskImage->source->TakeError());
  }
  sessionStart_ = q;
  if (!AllocateSession(q, e)) return;
  if (!WriteSystemArea(*out) || !WriteVolumeDescriptors(*out) || !WriteIsoTree(*out) ||
      !WriteJolietTree(*out) || !WriteBootData(*out))
    return;
  for (CDImageDir* dir : jolietChain_) {
    Common::Error err = dir->WriteData(*out);
    if (err) return SetError(err);
    if (out->InError()) return SetError(out->TakeError());
  }
  if (!WriteBackupGpt(*out)) return;
  if (specialFile) {
    // Counts the sectors up to the end of the data; Flush adds those of the special file before
    // padding.
    sessionSectors = dataEnd_ - q;
    // Borrowed, not owned: the caller must keep the output alive until Flush has closed the
    // session.
    specialFile->output = out;
    return;
  }
  if (udf ? !WriteUdfTail(*out, q) : !PadSession(*out, metaEnd_ - q)) return;
  CloseOutput(*out);
  if (!InError()) modified = false;
}

void CDImageBuilderISO::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  if (!specialFile) return Fail(kFileNotSupported, "CDImageBuilderISO::Write");
  o_file& out = *specialFile->output;
  // With a size of 100 and 90 bytes written, a request for 30 passes on 10. The caller learns of
  // the cut from count, not from an error.
  const uint64_t room = static_cast<uint64_t>(specialFile->size - specialFile->written);
  out.Write(data, std::min(size, room), count);
  specialFile->written += static_cast<int64_t>(count);
  if (out.InError()) SetError(out.TakeError());
}

void CDImageBuilderISO::Flush() {
  if (InError() || !specialFile || !specialFile->output) return;
  o_file& out = *specialFile->output;
  CDImageSpecialFile& file = *specialFile;
  // Must be compared before size is overwritten. Without UDF the directories went out in BurnEx
  // while size still held the maximum, so a shorter file leaves modified set.
  if (udf || file.written == file.size) modified = false;
  file.size = file.written;
  // With 2048-byte sectors, 5000 bytes leave a tail of 904; 1144 zeros complete the third sector,
  // and the division below also gives 3.
  const uint64_t tail = static_cast<uint64_t>(file.written) % kSectorBytes;
  if (tail != 0) {
    const Sector zero{};
    if (!Emit(out, zero.data(), kSectorBytes - tail)) return;
  }
  sessionSectors += static_cast<uint32_t>((file.written + kSectorBytes - 1) / kSectorBytes);
  const uint32_t afterData =
      file.extent + static_cast<uint32_t>((file.written + kSectorBytes - 1) / kSectorBytes);
  CDImageDir& parent = *file.parent;
  const int index = parent.IndexOf(&file);
  // Destroys the special file, so the reference file is dead from here on. Its end sector and
  // parent were read beforehand, and out refers to the output itself.
  parent.children[static_cast<size_t>(index)] = MakeOldFileLike(file);
  specialFile = nullptr;
  if (udf) {
    // Runs after the swap, so the UDF tail is placed behind the real end of the data and describes
    // the tree with the final entry.
    udfEnd_ = AssignUdfPositions(afterData);
    if (!WriteUdfTail(out, sessionStart_)) return;
  } else if (!PadSession(out, sessionSectors)) {
    return;
  }
  CloseOutput(out);
}
