// The file factory interface of "NCDR" answers.
#include "archive/archive_requests.h"

namespace backupmedia {

DirectoryFileFactory::~DirectoryFileFactory() = default;

}  // namespace backupmedia
