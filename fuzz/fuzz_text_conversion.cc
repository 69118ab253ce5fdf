// Text conversion of outside bytes: UTF-8 decoding must stay within the given
// bytes and give text that survives a second trip; the same bytes read as
// UTF-16 must round-trip exactly; code page 850 decoding must not fail.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "common/byte_order.h"
#include "common/text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  WString wide;
  Common::Utf8ToWide(wide, bytes, size);
  if (wide.size() > size) abort();
  std::string narrow;
  Common::WideToUtf8(narrow, wide.data(), wide.size());
  WString again;
  if (!Common::Utf8ToWide(again, narrow.data(), narrow.size())) abort();
  if (again != wide.substr(0, wide.find(u'\0'))) abort();

  WString units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = Common::LoadLe16(data + 2 * i);
  Common::WideToUtf8(narrow, units.data(), units.size());
  Common::Utf8ToWide(again, narrow.data(), narrow.size());
  if (again != units.substr(0, units.find(u'\0'))) abort();

  WString oem;
  if (!Common::OemToWide(oem, bytes, size)) abort();
  return 0;
}
