// The errno mapping of the POSIX backend.
#include "file/posix_file_error.h"

#include <errno.h>

#include "file/file_error.h"

// Turns the errno of a failed call into an error object. A switch picks a more telling code for
// some errno values, the message then follows that code, and the number of paths given decides
// which named parameters are attached. Where the switch picks nothing, the caller's own code and
// message stand.
Common::Error& MakePosixFileError(Common::Error& out, Common::ErrorCode code,
                                  const char16_t* message, const char* path1, const char* path2,
                                  const Common::ErrorPlace& place) {
  // Saved before anything else, since the calls below may change errno and the same value is
  // recorded as the cause at the end.
  const int error_number = errno;
  Common::ErrorCode mapped = 0;
  switch (error_number) {
    case EEXIST:
      mapped = kFileAlreadyExists;
      break;
    case ENOMEM:
      mapped = kFileNoMemory;
      break;
    case EPERM:
    case EACCES:
    case ETXTBSY:
      // A refused byte-range lock keeps "Failed to lock the file.".
      if (code != kFileLockFailed) mapped = kFileAccessDenied;
      break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM:
      mapped = kFileDriveNotReady;
      break;
    case ENOENT:
      mapped = kFileNotFound;
      break;
    case ENOSPC:
      mapped = kFileDiskFull;
      break;
    case EROFS:
      mapped = kFileReadOnly;
      break;
    case EOPNOTSUPP:
      mapped = kFileNotSupported;
      break;
    default:
      break;
  }
  // EIO, for example, has no case above, so a caller's kFileReadError goes out with its own
  // message.
  if (mapped != 0) {
    code = mapped;
    message = Common::MessageText(FileErrorMessage(mapped));
  }
  if (path1 == nullptr) {
    out = Common::Error(code, message, place);
  } else if (path2 == nullptr) {
    out = Common::Error::WithParams(code, message, place,
                                    {Common::ErrorParam::Narrow("path", path1)});
  } else {
    out = Common::Error::WithParams(
        code, message, place,
        {Common::ErrorParam::Narrow("path1", path1), Common::ErrorParam::Narrow("path2", path2)});
  }
  out.AddPosixError(error_number);
  return out;
}
