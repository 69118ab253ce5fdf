// File names from the file system: any byte string must decode to text and
// encode back to the same bytes, in the UTF-8 code page, without reading
// past its end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "file/file_name_codec.h"
#include "fuzz_utf8_locale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.substr(0, name.find('\0'));
  std::unique_ptr<char16_t[]> wide(Common::FileNameToWide(name.c_str()));
  if (!wide) abort();
  std::unique_ptr<char[]> back(Common::WideToFileName(wide.get()));
  if (!back || name != back.get()) abort();
  return 0;
}
