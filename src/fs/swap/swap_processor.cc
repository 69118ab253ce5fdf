// Linux swap areas: reading the header, writing a new one.
#include "fs/swap/swap_processor.h"

#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/signature_registration.h"
#include "fs/swap/swap_header.h"

namespace resizer {

// Loads the geometry and identity from the header page. The size is first the space available for
// the read, then is replaced by what the header claims, and only that claim is compared with the
// partition.
void LinuxSwapProcessor::ReadSuperblock() {
  // Zero must be ruled out before the division, and a page must be a whole number of sectors:
  // 512-byte sectors give 8 per page, while 8192-byte sectors leave a remainder and are refused.
  if (sectorSize <= 0 || kSwapPageBytes % static_cast<uint32_t>(sectorSize) != 0)
    throw InvalidFileSystem(OV_PLACE("LinuxSwapProcessor::ReadSuperblock"));
  sectorsPerBlock = kSwapPageBytes / static_cast<uint32_t>(sectorSize);
  if (size < sectorsPerBlock)
    throw InvalidFileSystem(OV_PLACE("LinuxSwapProcessor::ReadSuperblock"));
  RawBuffer page;
  page.Allocate(kSwapPageBytes, static_cast<uint64_t>(sectorSize));
  Read(0, sectorsPerBlock, page.Data());
  SwapHeader header;
  switch (DecodeSwapHeader(Common::Bytes(page.Data(), kSwapPageBytes), &header)) {
    case SwapHeaderVerdict::kInvalid:
      throw InvalidFileSystem(OV_PLACE("LinuxSwapProcessor::ReadSuperblock"));
    case SwapHeaderVerdict::kUnsupportedVersion:
      throw UnsupportedFSVersion(OV_PLACE("LinuxSwapProcessor::ReadSuperblock"));
    case SwapHeaderVerdict::kValid:
      break;
  }
  blockCount = header.blockCount;
  badBlocks = header.badPages;
  // An old header carries neither field, so both arrive here as the zeros SwapHeader starts with.
  std::memcpy(volumeId, header.uuid, sizeof volumeId);
  // A label of 16 bytes fills its field without a terminator, hence the bounded length.
  LabelFromUTF8(label, header.label, strnlen(header.label, sizeof header.label));
  // The extra page taken off is the header itself. The decoder has refused areas with no usable
  // page, so at least 1 remains.
  freeBlocks = blockCount - badBlocks - 1;
  size = blockCount * sectorsPerBlock;
  if (size > partitionSize)
    throw ErrorInSuperblock(kErrInvalidPartitionSize,
                            OV_PLACE("LinuxSwapProcessor::ReadSuperblock"));
}

// Settles the count, size, UUID and label that Format later writes. No bad pages are taken over
// from a source, as the new header lists none.
void LinuxSwapProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (source != nullptr && source->GetType() != kFsLinuxSwap)
    throw ResizeImpossible(OV_PLACE("LinuxSwapProcessor::CalculateParameters"));
  if (sectorSize <= 0 || kSwapPageBytes % static_cast<uint32_t>(sectorSize) != 0)
    throw FormatImpossible(OV_PLACE("LinuxSwapProcessor::CalculateParameters"));
  sectorsPerBlock = kSwapPageBytes / static_cast<uint32_t>(sectorSize);
  if (target->sectorsPerBlock != 0 &&
      static_cast<uint32_t>(target->sectorsPerBlock) != sectorsPerBlock)
    throw FormatImpossible(OV_PLACE("LinuxSwapProcessor::CalculateParameters"));
  // An area the peers recognise needs kSwapMinPages; a smaller placement
  // is refused, even in smallest-size mode.
  const uint64_t pages = size / sectorsPerBlock;
  if (pages < kSwapMinPages)
    throw FormatImpossible(OV_PLACE("LinuxSwapProcessor::CalculateParameters"));
  // The count must fit the header's 32-bit field. In smallest-size mode the check above makes the
  // result exactly kSwapMinPages. Otherwise, with 8 sectors per page, 8195 sectors give 1024
  // pages, and the size below drops to 8192 sectors.
  blockCount = std::min<uint64_t>(pages, target->minimalSize ? kSwapMinPages : 0xFFFFFFFFu);
  freeBlocks = blockCount - 1;
  badBlocks = 0;
  size = blockCount * sectorsPerBlock;
  if (source != nullptr) {
    if (!target->newVolumeId) std::memcpy(volumeId, source->volumeId, sizeof volumeId);
    std::copy(std::begin(source->label), std::end(source->label), label);
  }
  // Comes after the source's label is copied, so that a label given by the caller wins.
  if (target->labelGiven) std::copy(std::begin(target->label), std::end(target->label), label);
}

// Builds the header from the fields already set on this object and writes that one page; a resize
// and a relabelled old header end here too.
void LinuxSwapProcessor::Format() {
  countedSectors = sectorsPerBlock;
  progress.Start(countedSectors, sectorSize);
  SwapHeader header;
  header.blockCount = static_cast<uint32_t>(blockCount);
  std::memcpy(header.uuid, volumeId, sizeof header.uuid);
  LabelToUTF8(header.label, label, sizeof header.label);
  // The description keeps the label as it is stored, cut to its field.
  LabelFromUTF8(label, header.label, strnlen(header.label, sizeof header.label));
  RawBuffer page;
  page.Allocate(kSwapPageBytes, static_cast<uint64_t>(sectorSize));
  EncodeSwapHeader(header, Common::MutableBytes(page.Data(), kSwapPageBytes));
  Write(0, sectorsPerBlock, page.Data());
  progress.Advance(writtenSectors);
}

// Relies on the sectors per page and, for the fallback to Format, on the page count and UUID
// already being set.
void LinuxSwapProcessor::SetVolumeLabel(TargetParameters* target) {
  if (!target->labelGiven) return;
  std::copy(std::begin(target->label), std::end(target->label), label);
  ResetCancelFlag();
  // A version-1 header keeps everything but its label, the bad-page list
  // above all: a new header would hand the kernel bad pages to swap to. An
  // old header has no label field and gets a version-1 header instead.
  RawBuffer page;
  page.Allocate(kSwapPageBytes, static_cast<uint64_t>(sectorSize));
  Read(0, sectorsPerBlock, page.Data());
  char stored[kSwapLabelBytes] = {};
  LabelToUTF8(stored, label, sizeof stored);
  if (!StoreSwapLabel(Common::MutableBytes(page.Data(), kSwapPageBytes), stored)) {
    // Format counts and reports its own page, so progress is started below only when the page is
    // patched here.
    Format();
    return;
  }
  // Reads the label back from its stored form, so that the description matches what the 16-byte
  // field could hold.
  LabelFromUTF8(label, stored, strnlen(stored, sizeof stored));
  countedSectors = sectorsPerBlock;
  progress.Start(countedSectors, sectorSize);
  Write(0, sectorsPerBlock, page.Data());
  progress.Advance(writtenSectors);
}

// The bitmap is a single bit long whatever the page count, so the swap pages do not appear in it
// even as free blocks.
void LinuxSwapProcessor::GetBitmap(Bitmap* used) {
  used->Init(1);
  used->Set(0, true);
}

void RegisterLinuxSwapProcessor() {
  RegisterWithSignature<LinuxSwapProcessor, kFsLinuxSwap>();
}

}  // namespace resizer
