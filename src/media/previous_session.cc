// Reading an earlier session back into the tree (not built yet: refused).
#include "file/file_error.h"
#include "media/cd_image_builder.h"

void CDImageBuilderISO::LoadPreviousSession(rio_file*) {
  if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("CDImageBuilderISO::LoadPreviousSession"));
}
