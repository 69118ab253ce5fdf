// Resizing a volume on its own image as ov_fsproc's copy runs it, running a
// reference resizer that asks before it writes, and the images both work on.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace bench {

// Resizes the volume at `startSector` of `image` (512-byte sectors; 0
// sectors: to the image's end) in place to `newSectors` (0: its own size)
// through the request entry point, as `target` asks; true on success.
inline bool ResizeInPlace(const std::string& image, const resizer::TargetParameters& target,
                          uint64_t startSector, uint64_t sectors, uint64_t newSectors) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  if (!disk) return false;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.sectorSize = 512;
  source.start = startSector;
  source.size = sectors != 0 ? sectors : disk->GetSize() - startSector;
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  if (newSectors != 0) output.size = newSectors;
  resizer::TargetParameters request = target;
  return !resizer::RunRequest(
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination, &request,
      &source, &output, nullptr);
}

// The volume that fills `image`, resized in place to `bytes` as a volume of
// `type`.
inline bool ResizeInPlace(const std::string& image, int32_t type, uint64_t bytes) {
  resizer::TargetParameters target;
  target.destinationType = type;
  return ResizeInPlace(image, target, 0, 0, bytes / 512);
}

// Runs `argv` with `answer` on its standard input and its output discarded;
// true when it exits with status 0.
inline bool RunAnswering(const std::vector<std::string>& argv, const std::string& answer) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  const bool written =
      write(pipeEnds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
  close(pipeEnds[1]);
  const int in = pipeEnds[0];
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!written) {
    close(in);
    close(out);
    return false;
  }
  const int status = Wait(Spawn(argv, in, out, out));
  close(in);
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A base image made once and two fresh copies of it per iteration, one for
// our side and one for the reference, in a scratch directory.
struct InPlaceImages {
  explicit InPlaceImages(const std::string& name) : scratch(name) {
    if (scratch.path().empty()) return;
    base = scratch.path() + "/base";
    ours = scratch.path() + "/ours";
    reference = scratch.path() + "/reference";
  }
  bool Prepare() const {
    return RunProgram({"cp", "--sparse=always", base.c_str(), ours.c_str()}) &&
           RunProgram({"cp", "--sparse=always", base.c_str(), reference.c_str()});
  }
  // Times `resizeOurs` on `ours` against `resizeReference` on `reference`
  // (the tool `name`), taking turns, with fresh copies before each
  // iteration; skips the run when the base image was not made.
  template <typename Ours, typename Reference>
  void TimeInTurns(benchmark::State& state, Ours resizeOurs, Reference resizeReference,
                   const std::string& name) const {
    if (!ready) {
      state.SkipWithError("cannot make the volume to resize");
      return;
    }
    bench::TimeInTurns(
        state, [&] { return Prepare(); }, [&] { return resizeOurs(ours); },
        [&] { return resizeReference(reference); }, name);
  }
  ScratchDir scratch;
  std::string base, ours, reference;
  // Whether the derived workspace made the base image.
  bool ready = false;
};

}  // namespace bench
