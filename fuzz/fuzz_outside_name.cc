// Entry names from outside (listings, archive members, restore streams):
// whatever the text, a name the check accepts must name an entry directly
// inside the directory it is used in, never the directory itself, a parent
// or a deeper path. The input is read as UTF-16LE code units.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "common/byte_order.h"
#include "file/outside_name.h"
#include "file/posix_dir.h"
#include "fuzz_utf8_locale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string name;
  for (size_t i = 0; i + 1 < size; i += 2)
    name.push_back(static_cast<char16_t>(Common::LoadLe16(data + i)));
  posix_dir base("/base");
  if (!CheckOutsideName(base, name)) {
    if (base.error.Code() != kFileOpenError) abort();
    return 0;
  }
  std::string path;
  if (!base.GetPath(path, name.c_str())) abort();  // accepted names convert
  const std::string prefix = "/base/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      path.find('/', prefix.size()) != std::string::npos)
    abort();
  return 0;
}
