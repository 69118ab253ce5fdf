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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

// One character as the storage compares it: its simple case folding.
inline UChar32 FoldStorageCharacter(UChar32 c) {
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

// `name` with every character replaced by its simple case folding; a unit
// that is no whole character (a lone surrogate) is kept as it is.
inline std::u16string FoldStorageName(std::u16string_view name) {
  std::u16string folded;
  folded.reserve(name.size());
  const int32_t length = static_cast<int32_t>(name.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U16_NEXT(name.data(), at, length, c);
    const UChar32 f = FoldStorageCharacter(c);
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
    const UChar32 f = FoldStorageCharacter(c);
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

// Where the rest of the UTF-8 `name` begins when the storage takes it to
// start with `prefix`, or npos when it does not. Character by character:
// simple case folding maps one character to one, but not to one of the
// same length in bytes (the Kelvin sign, three bytes, is "k"), so the
// prefix's end in the name is found by walking both. A byte that starts no
// character matches only the same bytes, as FoldStorageName keeps them.
inline size_t StorageNamePrefixEnd(std::string_view name, std::string_view prefix) {
  const auto* n = reinterpret_cast<const uint8_t*>(name.data());
  const auto* p = reinterpret_cast<const uint8_t*>(prefix.data());
  const int32_t name_length = static_cast<int32_t>(name.size());
  const int32_t prefix_length = static_cast<int32_t>(prefix.size());
  int32_t in_name = 0, in_prefix = 0;
  while (in_prefix < prefix_length) {
    if (in_name >= name_length) return std::string_view::npos;
    const int32_t name_start = in_name, prefix_start = in_prefix;
    UChar32 a, b;
    U8_NEXT(n, in_name, name_length, a);
    U8_NEXT(p, in_prefix, prefix_length, b);
    const bool same = a < 0 || b < 0
                          ? name.substr(static_cast<size_t>(name_start),
                                        static_cast<size_t>(in_name - name_start)) ==
                                prefix.substr(static_cast<size_t>(prefix_start),
                                              static_cast<size_t>(in_prefix - prefix_start))
                          : FoldStorageCharacter(a) == FoldStorageCharacter(b);
    if (!same) return std::string_view::npos;
  }
  return static_cast<size_t>(in_name);
}

// True when the storage takes `name` to end with `end` (".jrnl", ".ybk").
inline bool StorageNameEndsWith(std::u16string_view name, std::u16string_view end) {
  return name.size() >= end.size() && SameStorageName(name.substr(name.size() - end.size()), end);
}

// The names of a backup's two files in the storage: the image, named like
// its archive ("XD.ybk"), and the journal, the image's name followed by
// ".jrnl" for a disk backup or ".meta" for a file backup, as the letter
// before the archive's extension says ("D" or "F"). The upload names the
// journal so; whatever reads a box (the download's pairing and its local
// archive writer, the commit records) decides by these functions, so that
// an image has one journal for all of them, never a file of the other end
// that another writer left beside it.

inline constexpr char16_t kImageEnd[] = u".ybk";
inline constexpr char16_t kDiskJournalEnd[] = u".jrnl";
inline constexpr char16_t kFileJournalEnd[] = u".meta";

// True when `name` ends in ".ybk": an image (an archive's name).
inline bool IsImageName(std::u16string_view name) {
  return StorageNameEndsWith(name, kImageEnd);
}

// The end of the journal's name of the image `image`: ".jrnl" when the
// letter before its ".ybk" is "D", ".meta" when it is "F" (each in either
// letter case, as the storage compares names); empty when the name is no
// image, is shorter than six characters or has another letter there: its
// kind is not known.
inline std::u16string_view JournalEndOf(std::u16string_view image) {
  if (image.size() < 6 || !IsImageName(image)) return {};
  const std::u16string_view kind = image.substr(image.size() - 5, 1);
  if (SameStorageName(kind, u"D")) return kDiskJournalEnd;
  if (SameStorageName(kind, u"F")) return kFileJournalEnd;
  return {};
}

// The image whose journal `name` may be: `name` without its ".jrnl" or
// ".meta" when what is left is an image's name; empty otherwise.
inline std::u16string_view ImageOfJournal(std::u16string_view name) {
  for (std::u16string_view end : {kDiskJournalEnd, kFileJournalEnd}) {
    if (name.size() <= end.size() || !StorageNameEndsWith(name, end)) continue;
    const std::u16string_view image = name.substr(0, name.size() - end.size());
    if (IsImageName(image)) return image;
  }
  return {};
}

// True when the storage takes `name` for the journal of the image `image`:
// the image's name followed by the end its kind gives (JournalEndOf), or,
// for an image whose kind is not known, by either end.
inline bool IsJournalOf(std::u16string_view name, std::u16string_view image) {
  const std::u16string_view of = ImageOfJournal(name);
  if (of.empty() || !SameStorageName(of, image)) return false;
  const std::u16string_view end = JournalEndOf(image);
  return end.empty() || StorageNameEndsWith(name, end);
}

}  // namespace Common
