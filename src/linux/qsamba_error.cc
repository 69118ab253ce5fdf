// Errors of the SMB helper's statuses.
#include "linux/qsamba_error.h"

#include <errno.h>

#include "file/file_error.h"
#include "linux/qsamba_runner.h"

namespace LinuxEx {

Common::Error MakeQsambaStatusError(int status, const Common::ErrorPlace& place) {
  // A negative status is sign-extended: -1 is recorded as 18446744073709551615.
  return Common::Error::WithParams(
      kErrSmbCommand, Common::MessageText(u"The qsamba command execution has failed."), place,
      {Common::ErrorParam::Number("Status", static_cast<uint64_t>(static_cast<int64_t>(status)))});
}

// Callers that look only at the outer code see a lost connection; the memory shortage is found in
// the cause.
Common::Error MakeRemoteOutOfMemoryError(const Common::ErrorPlace& place) {
  Common::Error error = MakeFileError(kFileNetworkDisconnected, place);
  error.SetCause(Common::Error(
      kErrSmbRemoteOutOfMemory,
      Common::MessageText(u"The remote host returns the 'OUT_OF_MEMORY' error."), place));
  return error;
}

Common::Error MakeDriveNotReadyError(int status, bool with_status,
                                     const Common::ErrorPlace& place) {
  Common::Error error = MakeFileError(kFileDriveNotReady, place);
  // Host down takes precedence over `with_status`. For any other status without `with_status` the
  // error carries no cause, and the status number is lost.
  if (status == kQsambaHostDown)
    error.AddPosixError(EHOSTDOWN);
  else if (with_status)
    error.SetCause(MakeQsambaStatusError(status, place));
  return error;
}

// The outer error is the same for each status and names the host; only the cause differs. Meant
// for failed runs, since success would fall into the default case as well.
Common::Error GetQsambaError(int status, const WString& host_name) {
  Common::Error cause;
  switch (status) {
    case kQsambaAccessDenied:
      cause = MakeFileError(kFileAccessDenied, OV_PLACE("GetQsambaError"));
      break;
    case kQsambaHostDown:
      cause = MakeFileError(kFileNetworkDisconnected, OV_PLACE("GetQsambaError"));
      cause.AddPosixError(EHOSTDOWN);
      break;
    case kQsambaOutOfMemory:
      cause = MakeRemoteOutOfMemoryError(OV_PLACE("GetQsambaError"));
      break;
    // Also takes -1, a run that failed or was ended by a signal, and 127, the child's exit when
    // the helper could not be executed.
    default:
      cause = MakeFileError(kFileNotFound, OV_PLACE("GetQsambaError"));
      break;
  }
  Common::Error error = Common::Error::WithParams(
      kErrSmbResolve,
      Common::MessageText(u"Failed to resolve the host name due to a network error."),
      OV_PLACE("GetQsambaError"), {Common::ErrorParam::Wide("hostName", host_name)});
  error.SetCause(cause);
  return error;
}

}  // namespace LinuxEx
