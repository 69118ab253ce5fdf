// The volume-request record.
#include "archive/volume_request.h"

#include <openssl/crypto.h>

namespace backupmedia {

// Puts the request record back to its starting values and wipes passwords, here and when the
// callback object dies.
void VolumeRequest::Reset() {
  direction = kVolumeRequestReading;
  requestCode = kVolumeRequestNone;
  reason = Common::Error();
  newMedia = 0;
  answer = kVolumeAnswerContinue;
  volumeOrdinal = 0;
  readCount = 0;
  writeCount = 0;
  volumeId = 0;
  archiveSetId = 0;
  volumeBytes = 0;
  currentName.clear();
  volumeName.clear();
  userName.clear();
  // Must precede clear(), which drops the length used here.
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
  password.clear();
}

// The body runs before request is destroyed, so a password set since the last Reset can still be
// wiped.
VolumeRequestCallback::~VolumeRequestCallback() {
  if (!request.password.empty())
    OPENSSL_cleanse(request.password.data(), request.password.size() * sizeof(char16_t));
}

}  // namespace backupmedia
