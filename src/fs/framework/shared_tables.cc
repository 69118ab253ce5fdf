// Page-file names and label conversions.
#include "fs/framework/shared_tables.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/text_conversion.h"
#include "fs/framework/partition_information.h"

namespace resizer {

namespace {

// Sorted; the last two form the short list.
constexpr const char* kPagefileNames[] = {
    "386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS", "HIBRN8.DAT",
    "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS", "PGPWDE01",     "PM_HIBER.BIN",
    "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",   "SPART.PAR",    "SWAPFILE.SYS", "SWAPPER.DAT",
    "TOSHIBER.DAT", "VIRTPART.DAT", "VMMHIBER.W9X", "WIN386.SWP"};

}  // namespace

bool IsPagefileName(const char* name, bool fullList) {
  // Any start in the table leaves a sorted range, as the binary search requires. The comparison is
  // bytewise, so a lower-case name is not found.
  const auto* begin = std::begin(kPagefileNames) + (fullList ? 0 : std::size(kPagefileNames) - 2);
  return std::binary_search(begin, std::end(kPagefileNames), name,
                            [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
}

bool IsPagefileNameW(const char16_t* name, bool fullList) {
  char narrow[13];
  size_t n = 0;
  for (; name[n] != 0; ++n) {
    // Tested before the write, so narrow keeps room for the terminating zero. "pagefile.sys" has
    // exactly 12 units and still passes; a 13th unit ends the search, as no name in the table is
    // that long.
    if (n >= 12 || name[n] >= 128) return false;
    const char16_t c = name[n];
    narrow[n] = static_cast<char>(c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c);
  }
  narrow[n] = 0;
  return IsPagefileName(narrow, fullList);
}

void LabelFromUTF8(char16_t* label, const char* utf8, size_t n) {
  WString wide;
  Common::Utf8ToWide(wide, utf8, n);
  const size_t keep = std::min<size_t>(wide.size(), kLabelUnits - 1);
  // Clearing the whole field first also provides the terminating zero, since at most kLabelUnits -
  // 1 units are copied.
  std::fill(label, label + kLabelUnits, u'\0');
  std::copy(wide.begin(), wide.begin() + static_cast<ptrdiff_t>(keep), label);
}

void LabelToUTF8(char* field, const char16_t* label, size_t n) {
  size_t units = 0;
  while (units < kLabelUnits - 1 && label[units] != 0) ++units;
  std::string utf8;
  Common::WideToUtf8(utf8, label, units);
  if (utf8.size() > n) {
    // utf8[cut] is the first byte dropped; while it is a continuation byte, its character began
    // earlier and must go too. With n = 4, "abc" plus a two-byte character is cut to 3 bytes.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  // A text of exactly n bytes fills the field and leaves no terminating zero.
  std::memset(field, 0, n);
  std::memcpy(field, utf8.data(), utf8.size());
}

}  // namespace resizer
