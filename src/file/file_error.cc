// Messages of the module-4 codes.
#include "file/file_error.h"

namespace {

// Ties each file error code to one fixed text and builds Common::Error values from the pair. Both
// makers get their text from FileErrorMessage, which searches a constant table, so wording is
// changed in one place.
struct CodeMessage {
  Common::ErrorCode code;
  const char16_t* message;
};

// The order of rows is free, since the lookup scans them all. A code added to FileErrorCode needs
// a row here, or its errors are made without a message.
constexpr CodeMessage kMessages[] = {
    {kFileReadError, u"Error occurred while reading the file."},
    {kFileEndOfFile, u"The end of the file has been reached."},
    {kFileWriteError, u"Error occurred while writing the file."},
    {kFileDiskFull, u"The disk is full."},
    {kFileSeekError, u"Error occurred while searching in the file."},
    {kFileNoMemory, u"Not enough memory to complete the operation."},
    {kFileOpenError, u"Error occurred while opening the file."},
    {kFileDeleteError, u"Error occurred while deleting the file."},
    {kFileRenameError, u"Error occurred while renaming the file."},
    {kFileCreateError, u"Error occurred while creating the file."},
    {kFileDriveNotReady, u"The drive is not ready."},
    {kFileReadOnly, u"The file is read-only."},
    {kFileCorrupted, u"The file is corrupted."},
    {kFileNotSupported, u"The operation is not supported."},
    {kFileCanceled, u"Canceled."},
    {kFileDeviceBusy, u"The device is busy."},
    {kFileNotFound, u"The specified file does not exist."},
    {kFileNotLastVolume, u"This is not the last volume of the backup archive."},
    {kFileAlreadyExists, u"The file (folder) already exists."},
    {kFileAccessDenied, u"Access to the file is denied."},
    {kFileNetworkDisconnected, u"Network disconnected."},
    {kFileLockFailed, u"Failed to lock the file."},
    {kFileBackupError, u"Error occurred while backing up."},
    {kFileRecoverError, u"Error occurred while recovering."},
    {kFileQuotaViolated, u"The quotas are violated."},
    {kFileInvalidUsage, u"Invalid usage."},
    {kFileSecurityError, u"Security error occurred while opening the file for writing."},
};

}  // namespace

const char16_t* FileErrorMessage(Common::ErrorCode code) {
  for (const CodeMessage& m : kMessages)
    if (m.code == code) return m.message;
  // Reached for numbers without a row, such as 0x40016, so callers must be ready for null.
  return nullptr;
}

Common::Error MakeFileError(Common::ErrorCode code, const Common::ErrorPlace& place) {
  const char16_t* message = FileErrorMessage(code);
  // An unknown code still becomes an error with its code and place; only the text is left out, and
  // MessageText is not given a null pointer.
  if (message == nullptr) return Common::Error(code, place);
  return Common::Error(code, Common::MessageText(message), place);
}

Common::Error MakeCorruptedError(const Common::ErrorPlace& place, const char* reason) {
  // The lookup is not checked for null here, so this relies on the kFileCorrupted row staying in
  // the table. The reason travels as a parameter, which keeps the message text the same for each
  // failed check.
  return Common::Error::WithParams(kFileCorrupted,
                                   Common::MessageText(FileErrorMessage(kFileCorrupted)), place,
                                   {Common::ErrorParam::Narrow("reason", reason)});
}
