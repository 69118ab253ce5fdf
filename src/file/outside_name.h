// The check of entry names that come from outside this process (a server's
// listing, an archive member, a restore stream) before they name a local
// file: such a name must be one path component, so that it can never reach
// beyond the directory it is used in.
//
// Local callers that mean a path keep the directories' path joining; every
// caller that takes a name from outside passes it through CheckOutsideName
// first.
#pragma once

#include <string_view>

#include "file/file_object.h"

// True when `name` is one path component: not empty, not "." or "..", and
// without '/', '\' or NUL, also once converted to a local file name.
bool IsSingleComponentName(std::u16string_view name);

// As IsSingleComponentName; a refused name stores 0x40007 (kFileOpenError) "Error occurred
// while opening the file." with the name as parameter "name" in `dir`.
bool CheckOutsideName(file_object& dir, std::u16string_view name);
