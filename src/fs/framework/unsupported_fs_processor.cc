// Refusals of the recognise-only processors.
#include "fs/framework/unsupported_fs_processor.h"

#include "fs/framework/fs_errors.h"

namespace resizer {

// Refuses each operation by throwing, without looking at its arguments or changing the processor.
// Reading the control structures reports an unsupported file system, and planning a target reports
// that the format is impossible.
void UnsupportedFSProcessor::ReadControlStructures(int32_t, const PartitionInformation*) {
  throw UnsupportedFS(OV_PLACE("UnsupportedFSProcessor::ReadControlStructures"));
}

void UnsupportedFSProcessor::CalculateParameters(TargetParameters*, FSProcessor*) {
  throw FormatImpossible(OV_PLACE("UnsupportedFSProcessor::CalculateParameters"));
}

// Unlike the two refusals above, this and the next two raise internal errors, marking a call as a
// mistake in the program.
void UnsupportedFSProcessor::Resize(FSProcessor*) {
  ThrowInternal("Internal error: UnsupportedFSProcessor::Resize is dummy",
                OV_PLACE("UnsupportedFSProcessor::Resize"));
}

void UnsupportedFSProcessor::Format() {
  ThrowInternal("Internal error: UnsupportedFSProcessor::Format is dummy",
                OV_PLACE("UnsupportedFSProcessor::Format"));
}

void UnsupportedFSProcessor::GetBitmap(Bitmap*) {
  ThrowInternal("Internal error: UnsupportedFSProcessor::GetBitmap is dummy",
                OV_PLACE("UnsupportedFSProcessor::GetBitmap"));
}

}  // namespace resizer
