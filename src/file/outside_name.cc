// Refusing outside names that are not a single path component.
#include "file/outside_name.h"

#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "file/file_name_codec.h"

namespace {

bool IsSingleComponent(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t unit : name)
    if (unit == 0 || unit == u'/' || unit == u'\\') return false;
  return true;
}

}  // namespace

bool IsSingleComponentName(std::u16string_view name) {
  if (!IsSingleComponent(name)) return false;
  // The local form must be one component too, whatever the code page makes
  // of the text.
  try {
    const std::u16string text(name);
    std::unique_ptr<char[]> local(Common::WideToFileName(text.c_str()));
    if (!local) return false;
    const std::string_view bytes(local.get());
    return !bytes.empty() && bytes != "." && bytes != ".." &&
           bytes.find_first_of("/\\") == std::string_view::npos;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CheckOutsideName(file_object& dir, std::u16string_view name) {
  if (IsSingleComponentName(name)) return true;
  dir.error = Common::Error::WithParams(
      kFileOpenError, Common::MessageText(FileErrorMessage(kFileOpenError)),
      OV_PLACE("CheckOutsideName"), {Common::ErrorParam::Wide("name", name)});
  return false;
}
