// Base64 (RFC 4648) over a given alphabet, without line breaks or terminator.
#pragma once

#include <string>

namespace Common {

inline constexpr const char* kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes 4 characters per started group of 3 bytes (fewer without pad);
// returns the end of the output.
char* Base64Encode(char* out, const unsigned char* first, const unsigned char* last,
                   const char* alphabet, bool pad);
std::string Base64Encode(const void* data, size_t length);

}  // namespace Common
