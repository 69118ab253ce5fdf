// LZNT1 decompression of NTFS compression units.
//
// When a resize makes the clusters larger, a compression unit (a fixed
// number of clusters) can no longer keep its compressed form, so the copy
// stores every compressed unit it moves as plain data. A unit as stored is a
// sequence of chunks, each a 16-bit header followed by up to 4096 bytes of
// data that expand to 4096 bytes of output: a stored chunk holds its bytes
// as they are, a compressed chunk groups eight items (literal bytes or
// back-references into the chunk's own output) behind each flag byte.
//
// A zero header ends the data (what follows in the unit is zeros); a chunk
// that expands to less than 4096 bytes is followed by zeros up to its end.
// A chunk whose length runs past the unit, a stored chunk of another length
// than 4096 bytes, a back-reference that points before the start of its
// chunk and an item cut off by the end of its chunk are corrupt data: the
// copy must not store zeros in place of a file's contents without saying so.
#pragma once

#include <cstdint>
#include <span>

namespace resizer::ntfs {

// Fills all of `output` from `input`; null on success, otherwise the check
// that failed. Never reads outside `input` nor writes outside `output`;
// `output` and `input` must not overlap.
const char* LznT1Decode(std::span<uint8_t> output, std::span<const uint8_t> input);

// Turns the compression unit of `size` bytes at `buffer` into its plain
// bytes in place. `size` must be a power of two from 8192 to 65536, else an
// internal error 0x70001 "Internal error: invalid size to decompress"; corrupt
// data raises 0x4000D "The file is corrupted." naming the failed check.
void Decompress(uint8_t* buffer, uint32_t size);

}  // namespace resizer::ntfs
