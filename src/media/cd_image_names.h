// The naming rules of the session tree: which Unicode names are allowed, the
// ISO 9660 name an entry gets, and the walk from the root along a path.
#pragma once

#include <string>

#include "common/wstring.h"
#include "media/cd_image_file.h"

// Largest file that keeps an ISO 9660 name (one directory record's extent).
inline constexpr int64_t kIsoMaxFileSize = 0x7FFFF800;
// Longest path component.
inline constexpr size_t kMaxComponentUnits = 110;

// The character rule of path components: no code unit 0 to 31 and none of
// " * / : ; < > ? \ |.
bool IsAllowedNameUnit(char16_t c);

// The ISO 9660 name of a plain name: 1 to 31 digits, letters (upper-cased),
// '_' and at most one '.'; empty when the name does not qualify.
std::string IsoNameOf(const WString& name);

// Sets `entry.isoName` for an entry placed in `parent`: directories keep one
// only without '.' and at depth 6 or less, files only up to kIsoMaxFileSize
// bytes, special files never.
void AssignIsoName(CDImageFile& entry, const CDImageDir& parent);

// A path component as the tree stores it: without trailing '.' and ' '.
WString TrimmedComponent(WString component);

// Walks `path` from `root`: skips separators ('/' or '\'), trims trailing
// '.' and ' ' of each component and checks it. Gives the directory that is to
// hold the last component and that component. Missing directories are created
// (with `stamp`) when `create`; a component naming a non-directory fails.
// On failure `why`, when given, names the rule the path broke.
bool WalkPath(CDImageDir& root, const WString& path, bool create, const CDImageTimestamp& stamp,
              CDImageDir** dir, WString* name, const char** why = nullptr);

// Why a loaded or given name cannot be a path component, or null when it can:
// empty, longer than kMaxComponentUnits, or a unit the character rule refuses.
const char* NameProblem(const WString& name);
