// The defaults of the file space interface.
#include "archive/file_space.h"

#include "file/file_error.h"

namespace backupmedia {

// Gives a space without a special medium its behaviour: hooks that do nothing, neutral answers
// such as a granularity of 1, and kFileNotSupported where a medium has to do real work. A derived
// space overrides what its medium can do.
ExtendedFileSpace::~ExtendedFileSpace() = default;

void ExtendedFileSpace::OpenSession() {}
void ExtendedFileSpace::CloseSession() {}
// Emptying the slot reports success; an error left there earlier would otherwise be read as the
// outcome of this call.
void ExtendedFileSpace::Eject() {
  error = Common::NoError();
}
uint32_t ExtendedFileSpace::GetWriteGranularity() {
  return 1;
}
bool ExtendedFileSpace::CanPad() {
  return false;
}
uint32_t ExtendedFileSpace::GetPaddingSize() {
  return 0;
}
uint32_t ExtendedFileSpace::GetTailPadding(uint32_t) {
  return 0;
}
bool ExtendedFileSpace::RenamesBeforeClose() {
  return false;
}
bool ExtendedFileSpace::KeepsNumberedName() {
  return false;
}
void ExtendedFileSpace::FormatDisk() {
  SetFileError(kFileNotSupported, OV_PLACE("FormatDisk"));
}
int64_t ExtendedFileSpace::MaxFileSize(const char16_t*, bool) {
  return kNoSizeLimit;
}
bool ExtendedFileSpace::IsWriteErrorFinal() {
  return true;
}
void ExtendedFileSpace::SetCredentials(IoctlRequest*) {
  SetFileError(kFileNotSupported, OV_PLACE("SetCredentials"));
}
// path is not advanced, so a directory part stays in the name.
void ExtendedFileSpace::OpenDirOfFile(const char16_t*&) {
  error = Common::NoError();
}
WString ExtendedFileSpace::GetDirectoryPrefix() {
  return WString();
}
void ExtendedFileSpace::SeekFile(o_file*, int64_t) {
  SetFileError(kFileNotSupported, OV_PLACE("SeekFile"));
}
void ExtendedFileSpace::TruncateFile(o_file*, int64_t) {
  SetFileError(kFileNotSupported, OV_PLACE("TruncateFile"));
}

}  // namespace backupmedia
