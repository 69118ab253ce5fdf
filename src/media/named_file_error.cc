// Module-4 errors with the path they concern.
#include "media/named_file_error.h"

#include "common/text_conversion.h"
#include "file/file_error.h"

// The text is looked up from the code alone; the path and the rule travel as parameters. Without
// `check` that parameter is left out rather than sent empty.
Common::Error MakeNamedFileError(Common::ErrorCode code, const Common::ErrorPlace& place,
                                 std::u16string_view path, const char* check) {
  const char16_t* message = Common::MessageText(FileErrorMessage(code));
  if (check)
    return Common::Error::WithParams(
        code, message, place,
        {Common::ErrorParam::Wide("path", path), Common::ErrorParam::Narrow("check", check)});
  return Common::Error::WithParams(code, message, place, {Common::ErrorParam::Wide("path", path)});
}

Common::Error MakeNamedFileError(Common::ErrorCode code, const Common::ErrorPlace& place,
                                 std::string_view path, const char* check) {
  // Held in a local because the view passed on points into it and must stay valid through the
  // call.
  const WString wide = Common::FromUtf8(std::string(path));
  return MakeNamedFileError(code, place, std::u16string_view(wide), check);
}
