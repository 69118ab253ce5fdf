// Images that several test cases start from, made once per build of the
// test programs and shared: a case that made its own large fixture (an
// NTFS volume filled with thousands of files, say) spent most of its time
// on it, and every case of a table made the same one again.
#pragma once

#include <functional>
#include <string>

namespace TestSupport {

// Copies the image `name` to `to` (keeping holes), making it first with
// `make` unless it was made before. `make` writes the image at the path it
// is given and says whether it succeeded; `name` says what it holds, with
// every parameter of the maker (so "ntfs-fragmented-3000", not "source").
// Images are kept in the build tree (shared_images/), each under a key of
// the test program and the tree's own programs (ov_fsproc,
// ov_ntfs_populate, ...): relinking any of them makes the image anew. One
// process makes an image while the others that need it wait (ctest runs the
// cases of a program in processes of their own, side by side); the image
// appears only once made whole. `make` may start from another shared
// image, never from its own. False, with `error` set, when the image could
// not be made or copied.
bool CopySharedImage(const std::string& name, const std::string& to,
                     const std::function<bool(const std::string& path)>& make,
                     std::string* error = nullptr);

}  // namespace TestSupport
