// Signature-only processors.
#include "fs/framework/recognised_only_processor.h"

#include <algorithm>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/signatures.h"

namespace resizer {

// Recognises a volume by its signature and refuses the work that would need its structures.
// ReadSuperblock reads the start of the volume, tests the signature and fills in a block size and
// count; the other overrides throw UnsupportedFS. Registration ties a type code to a creator and a
// probe, and the probe runs the same signature test, so detection can skip a volume before a
// processor is created.
void RecognisedOnlyProcessor::ReadSuperblock() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // Rounds up to whole sectors, but a volume shorter than the window is read only to its end.
  const uint64_t sectors = std::min<uint64_t>(size, (kProbeWindowBytes + ss - 1) / ss);
  RawBuffer window;
  window.Allocate(sectors * ss, ss);
  Read(0, sectors, window.Data());
  switch (TestSignature(type_, Common::Bytes(window.Data(), sectors * ss), sectorSize)) {
    case SignatureVerdict::kAbsent:
      throw InvalidFileSystem(OV_PLACE("RecognisedOnlyProcessor::ReadSuperblock"));
    case SignatureVerdict::kUnsupportedVersion:
      // Unlike the InvalidFileSystem above, which sends Detect on to its next candidate, this code
      // ends detection with the error.
      throw ErrorInSuperblock(kErrUnsupportedFSVersion,
                              OV_PLACE("RecognisedOnlyProcessor::ReadSuperblock"));
    case SignatureVerdict::kPresent:
      break;
  }
  const Common::ByteSpan bytes = Common::Bytes(window.Data(), sectors * ss);
  const uint64_t blockBytes = SignatureBlockBytes(type_, bytes);
  // A block size that is not a whole number of sectors, or exceeds the volume, leaves
  // sectorsPerBlock as it was; it must not be zero for the division below. Blocks of 4096 bytes on
  // 512-byte sectors give 8, and 1000 sectors then make 125 blocks.
  if (blockBytes >= ss && blockBytes % ss == 0 && blockBytes / ss <= size)
    sectorsPerBlock = static_cast<uint32_t>(blockBytes / ss);
  blockCount = size / sectorsPerBlock;
  freeBlocks = 0;
}

// CreateDestination plans before it formats or copies, so a destination of such a type is refused
// here with nothing written.
void RecognisedOnlyProcessor::CalculateParameters(TargetParameters*, FSProcessor*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::CalculateParameters"));
}
void RecognisedOnlyProcessor::Resize(FSProcessor*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::Resize"));
}
void RecognisedOnlyProcessor::Format() {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::Format"));
}
void RecognisedOnlyProcessor::GetBitmap(Bitmap*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::GetBitmap"));
}
void RecognisedOnlyProcessor::SetVolumeLabel(TargetParameters*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::SetVolumeLabel"));
}
void RecognisedOnlyProcessor::FixAfterRestore(TargetParameters*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::FixAfterRestore"));
}
void RecognisedOnlyProcessor::GetIncrementalHash(void*, void*, void*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::GetIncrementalHash"));
}
void RecognisedOnlyProcessor::GetFSBitmaps(void*, void*) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::GetFSBitmaps"));
}
void RecognisedOnlyProcessor::TraverseDirectoryTree(FileFilterCallback*, int32_t, bool) {
  throw UnsupportedFS(OV_PLACE("RecognisedOnlyProcessor::TraverseDirectoryTree"));
}

namespace {

template <int32_t kType>
FSProcessor* Create() {
  return new RecognisedOnlyProcessor(kType);
}

template <int32_t kType>
bool Probe(Common::ByteSpan window, int32_t sectorSize) {
  // An unsupported version passes too, so that ReadSuperblock gets to report it.
  return TestSignature(kType, window, sectorSize) != SignatureVerdict::kAbsent;
}

// Turns the run-time type into a template argument, since Create and Probe carry their type in the
// function itself. Type 11 registers Create<11> and Probe<11>; a type outside the sequence
// registers nothing.
template <int32_t... kTypes>
void RegisterOne(int32_t type, std::integer_sequence<int32_t, kTypes...>) {
  ((type == kTypes ? SetCreator(kTypes, &Create<kTypes>, &Probe<kTypes>) : void()), ...);
}

}  // namespace

void RegisterRecognisedOnly(int32_t type) {
  RegisterOne(type, std::make_integer_sequence<int32_t, kFsTypeCount>{});
}

}  // namespace resizer
