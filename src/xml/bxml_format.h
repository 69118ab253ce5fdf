// The byte layout of binary XML (BXML), the compact encoding of an element
// tree used for the archive trailer.
//
//   offset 0  "BXML" (42 58 4D 4C)
//   offset 4  version: 1 written; 1 and 2 read
//   offset 5  flag byte: written as 1, ignored on reading
//   offset 6  the root element in the version's encoding
//
// Numbers and lengths are varints: 7 bits per byte, least significant group
// first, 0x80 on every byte but the last, at most five bytes for 32 bits.
// A name reference is a varint id, followed by a varint length and the
// name's bytes where the id appears for the first time; element and
// attribute names share one table, numbered from 0 in order of first use.
// A string is a varint byte length and UTF-8.
//
// Version 1 element: name reference; attribute count (1 byte); per attribute
// a name reference and a string; the varint number of text slots (children
// + 1, never 0); text slot 0; per child the child element and the text slot
// after it.
//
// Version 2 element (read only): name reference, id 0 meaning "no element"
// (the end of the enclosing list); attributes as name reference, varint L
// and L >> 1 bytes of UTF-8, ended by id 0; then a content item, and per
// child the child and a content item, ended by a child of id 0. A content
// item is a varint L followed by L >> 1 bytes: binary data when L is odd,
// UTF-8 text when even.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bxml {

inline constexpr unsigned char kMagic[4] = {'B', 'X', 'M', 'L'};
inline constexpr unsigned char kVersionOld = 1;
inline constexpr unsigned char kVersionNew = 2;
inline constexpr unsigned char kFlagWritten = 1;

inline constexpr size_t kMaxVarintBytes = 5;
// The attribute count of a version 1 element is one byte.
inline constexpr size_t kMaxAttributes = 255;

}  // namespace bxml
