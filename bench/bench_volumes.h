// Volumes of thousands of files for the resize and check benchmarks, made
// by the native tools: files written after a filler that is then removed,
// so that the data of a shrink has to move.
#pragma once

#include <string>
#include <vector>

#include "bench_in_place.h"

namespace bench {

// An ext volume of `size` (mke2fs's notation) made by `mke2fs -d` with
// `mkfs` options from a MakeFileTree tree in `scratch`, its filler removed
// with debugfs afterwards. True on success.
inline bool MakeExtVolume(const std::string& image, const std::string& scratch,
                          const std::string& mkfs, const std::string& size, int dirs, int files,
                          int maxBytes, int fillerMiB) {
  const std::string tree = scratch + "/tree", rm = scratch + "/rm";
  const bool made =
      MakeFileTree(tree, dirs, files, maxBytes, fillerMiB) &&
      Shell("mke2fs -q -F " + mkfs + " -d '" + tree + "' '" + image + "' " + size +
            (fillerMiB == 0 ? std::string()
                            : " && ls '" + tree + "/a_filler' | sed 's|^|rm /a_filler/|' > '" + rm +
                                  "' && debugfs -w -f '" + rm + "' '" + image + "'"));
  Shell("rm -rf '" + tree + "' '" + rm + "'");
  return made;
}

// An NTFS volume of `bytes` with 4 KiB clusters (mkntfs), `files` files of
// up to `maxBytes` bytes in `dirs` directories written by the test-only
// ov_ntfs_populate after a filler of `fillerBytes` that is then deleted.
inline bool MakeNtfsVolume(const std::string& image, uint64_t bytes, int dirs, int files,
                           int maxBytes, uint64_t fillerBytes) {
  std::vector<std::string> args = {std::string(OV_BINARY_DIR) + "/ov_ntfs_populate", image};
  if (fillerBytes != 0) args.insert(args.end(), {"file", "/filler", std::to_string(fillerBytes)});
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = "/d" + std::to_string(1000 + d).substr(1);
    args.insert(args.end(), {"mkdir", dir});
    for (int k = 0; k < files / dirs + (d < files % dirs ? 1 : 0); ++k)
      args.insert(args.end(), {"file", dir + "/f" + std::to_string(1000000 + k).substr(1),
                               std::to_string((d * 131 + k * 977) % maxBytes + 1)});
  }
  if (fillerBytes != 0) args.insert(args.end(), {"delete", "/filler"});
  return MakeSparseFile(image, bytes) && Quiet({"mkntfs", "-F", "-f", "-q", "-c", "4096", image}) &&
         Quiet(args);
}

}  // namespace bench
