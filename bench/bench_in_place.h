// Resizing a volume on its own image: ov_fsproc's copy onto the same image
// against a native resizer on an equal copy, both as child processes (see
// bench_children.h), and the images both work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_children.h"
#include "bench_support.h"

namespace bench {

// ov_fsproc of this build tree.
inline std::string Fsproc() {
  return std::string(OV_BINARY_DIR) + "/ov_fsproc";
}

// Our side: `ov_fsproc copy IMAGE IMAGE OPTIONS...`, the volume resized (or
// moved) where it lies, then the image's data flushed with `sync --data`.
// The native resizers flush the device before they exit and ov_fsproc does
// not, so without the flush our time would leave out the disk writes that
// theirs includes. sh ends by executing sync, so the peak memory is still
// the largest of the processes and the bytes written are ov_fsproc's.
inline Side FsprocResize(const std::string& image, const std::vector<std::string>& options) {
  Side side{{"sh", "-c", "\"$@\" && exec sync --data \"$3\"", "sh", Fsproc(), "copy", image, image},
            "",
            {Fsproc(), "--help"}};
  side.argv.insert(side.argv.end(), options.begin(), options.end());
  return side;
}

// Writes a file tree for a volume to hold (bench/make_file_tree.py): `files`
// files of up to `maxBytes` bytes spread over `dirs` directories, after
// `fillerMiB` MiB of files in /a_filler, which come first in name order so
// that a volume built from the tree in that order holds them below the
// rest. True on success.
inline bool MakeFileTree(const std::string& dir, int dirs, int files, int maxBytes, int fillerMiB) {
  const std::string maker = std::string(OV_SOURCE_DIR) + "/bench/make_file_tree.py";
  return Quiet({"python3", maker, dir, "--dirs", std::to_string(dirs), "--files",
                std::to_string(files), "--max-bytes", std::to_string(maxBytes), "--filler-mib",
                std::to_string(fillerMiB)});
}

// A shell line, fixed text of a benchmark's set-up (not outside input), run
// with its output discarded; true on success.
inline bool Shell(const std::string& line) {
  return Quiet({"sh", "-c", line});
}

// A base image made once and two fresh copies of it per round, one for our
// side and one for the reference, in a scratch directory.
struct InPlaceImages {
  explicit InPlaceImages(const std::string& name) : scratch(name) {
    if (scratch.path().empty()) return;
    base = scratch.path() + "/base";
    ours = scratch.path() + "/ours";
    reference = scratch.path() + "/reference";
  }
  // The copies are flushed here, untimed, so that the flush each side ends
  // with writes only what that side wrote.
  bool Prepare() const {
    return RunProgram({"cp", "--sparse=always", base.c_str(), ours.c_str()}) &&
           RunProgram({"cp", "--sparse=always", base.c_str(), reference.c_str()}) &&
           RunProgram({"sync", "--data", ours.c_str(), reference.c_str()});
  }
  // Compares `oursSide` (working on `ours`) with `referenceSide` (working on
  // `reference`, the tool `name`), with fresh copies before each round;
  // skips the run when the base image was not made.
  void Compare(benchmark::State& state, const Side& oursSide, const Side& referenceSide,
               const std::string& name) const {
    if (!ready) {
      state.SkipWithError("cannot make the volume to resize");
      return;
    }
    CompareChildren(
        state, [&] { return Prepare(); }, oursSide, referenceSide, name);
  }
  ScratchDir scratch;
  std::string base, ours, reference;
  // Whether the derived workspace made the base image.
  bool ready = false;
};

}  // namespace bench
