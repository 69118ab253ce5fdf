// Signature tests of every supported file system over the first bytes of a
// volume, and the lower-case names of the types.
//
// Each test decodes its fields with the window's bounds and answers whether
// the volume holds that file system; ext4 can also answer that it does but
// with features no processor of this program can handle.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_order.h"

namespace resizer {

enum class SignatureVerdict { kAbsent, kPresent, kUnsupportedVersion };

// The signature test of `type` (1 to 19); kAbsent for any other type.
SignatureVerdict TestSignature(int32_t type, Common::ByteSpan window, int32_t sectorSize);

// The block (cluster, page) size in bytes that the signature's structure
// states, for the types whose signature test reads it; 0 otherwise.
uint32_t SignatureBlockBytes(int32_t type, Common::ByteSpan window);

// "fat12", "fat16" or "fat32" for a FAT boot sector; null when it is none.
const char* FatVariant(Common::ByteSpan bootSector);

// Lower-case name of a type ("unknown" for the raw type 0).
const char* TypeName(int32_t type);
// The type of a name (also "raw" and "none" for 0, "fat12" for 13); -1 when unknown.
int32_t TypeFromName(const std::string& name);

}  // namespace resizer
