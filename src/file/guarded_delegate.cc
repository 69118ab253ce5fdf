// Taking a file object's pending error out, as a value or as an exception.
#include "file/guarded_delegate.h"

namespace FileManagement {

Common::Error GetError(file_object* object) {
  if (object == nullptr) return MakeFileError(kFileOpenError, OV_PLACE("GetError"));
  if (object->InError()) return object->TakeError();
  return Common::NoError();
}

void ThrowIfError(file_object* object) {
  Common::Error e = GetError(object);
  if (e.Code() != Common::NoError().Code()) throw e;
}

}  // namespace FileManagement
