// The seek-forward emulator: an output file wrapper that turns a relative
// seek forward into writing that many zero bytes, for outputs written in
// sequence (storage files). The copy engine's writer moves over chunks
// without data with SeekRel; through this wrapper the skipped range comes
// out as zeros. A relative seek backward is refused.
#pragma once

#include <memory>

#include "file/file.h"

namespace Tool {

// Takes over `file`; its pending error moves into the wrapper. Writes go
// through; SeekRel by d > 0 writes d zeros in one exact write and returns
// the bytes written through the wrapper so far; SeekRel by d < 0 stores
// 0x4000E (kFileNotSupported) "The operation is not supported." and returns 0. Every other
// operation goes to `file` unchanged.
std::unique_ptr<ro_file> CreateSeekForwardEmulator(std::unique_ptr<ro_file> file);

}  // namespace Tool
