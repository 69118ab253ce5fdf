// Fuzzes the reading of the volume header out of the first block of an
// inserted tape, which decides whether the tape is blank, foreign or a
// volume of the archive being written. Whatever the block, the answer is a
// header or a clear error, never a read outside the block.
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "archive/volume_header.h"
#include "media/tape_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of its own size, so that reads past it are caught.
  std::vector<uint8_t> block(data, data + size);
  backupmedia::TapeBackupVolumeHeader header;
  Common::Error e =
      backupmedia::ReadTapeVolumeHeader(block.data(), static_cast<uint32_t>(size), header);
  if (!e && (header.volumeNumber == 0 || header.setId == 0)) abort();
  return 0;
}
