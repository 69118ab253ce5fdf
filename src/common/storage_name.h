// How the online storage compares the names of its files: without regard to
// letter case (its directory is not case-sensitive), each character taken
// by its simple case folding. Whatever decides by such a name (the commit
// records of a box, the download's pairing of an image with its journal,
// the gateway simulator's store) compares through these functions, so that
// two names are one file for all of them or for none.
//
// Header only, on ICU's character functions, so that the simulator, which
// shares nothing else with the tool, compares as the storage does too.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

// `name` with every character replaced by its simple case folding; a unit
// that is no whole character (a lone surrogate) is kept as it is.
inline std::u16string FoldStorageName(std::u16string_view name) {
  std::u16string folded;
  folded.reserve(name.size());
  const int32_t length = static_cast<int32_t>(name.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U16_NEXT(name.data(), at, length, c);
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_BMP(f)) {
      folded.push_back(static_cast<char16_t>(f));
    } else {
      folded.push_back(static_cast<char16_t>(U16_LEAD(f)));
      folded.push_back(static_cast<char16_t>(U16_TRAIL(f)));
    }
  }
  return folded;
}

// The same for a name held as UTF-8; a byte that starts no valid character
// is kept as it is.
inline std::string FoldStorageName(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  const int32_t length = static_cast<int32_t>(name.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      folded.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      continue;
    }
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    uint8_t out[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(out, n, f);
    folded.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  }
  return folded;
}

// True when the storage takes `a` and `b` for one name.
inline bool SameStorageName(std::u16string_view a, std::u16string_view b) {
  return FoldStorageName(a) == FoldStorageName(b);
}
inline bool SameStorageName(std::string_view a, std::string_view b) {
  return FoldStorageName(a) == FoldStorageName(b);
}

// True when the storage takes `name` to end with `end` (".jrnl", ".ybk").
inline bool StorageNameEndsWith(std::u16string_view name, std::u16string_view end) {
  return name.size() >= end.size() && SameStorageName(name.substr(name.size() - end.size()), end);
}

}  // namespace Common
