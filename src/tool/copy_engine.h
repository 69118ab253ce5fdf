// The parallel copy engine: copies one source file into one target file
// while a reader side reads ahead into a set of chunk buffers on threads of
// its own and the calling thread writes the chunks in order. Chunks the
// source reports as holding no data ("ALCI") are not read, and zero-filled
// pages inside a chunk become forward seeks on the target, so that the
// target receives holes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "file/file.h"

namespace Tool {

// The engine's sizes. The product uses the defaults; tests make them small.
struct CopyGeometry {
  uint64_t chunkSize = 0x2800000;  // 40 MiB; a multiple of the page size
  uint32_t bufferCount = 20;
  // A download opens further handles on the source when it is larger.
  uint64_t multiStreamThreshold = 0x1B7FFFFF;
};

inline constexpr uint64_t kZeroPageSize = 4096;

// The upload copy: one reader thread over `source`. `copied` is set to 0
// first and ends with the bytes handed to the target (chunks skipped as
// holding no data are not counted). Returns the first failure of either
// side. Throws std::bad_alloc when the buffers cannot be had.
Common::Error CopyWithReadAhead(ri_file& source, ro_file& target, uint64_t& copied,
                                const CopyGeometry& geometry = CopyGeometry());

// The download copy: reads `name` of `box` over `handle` (owned; opened
// here without sharing when null) and, for a source above the geometry's
// threshold, over further shared opens of the same name until the
// directory answers 0x4000B (kFileDriveNotReady) "The drive is not ready.", each with a worker
// thread of its own, at most as many handles as buffers.
Common::Error CopyWithReadAheadMultiStream(i_dir& box, const WString& name, ro_file& target,
                                           uint64_t& copied, std::unique_ptr<ri_file> handle,
                                           const CopyGeometry& geometry = CopyGeometry());

}  // namespace Tool
