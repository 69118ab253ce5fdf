// Running scripts in the test guest, and the volumes it makes once.
#include "support/guest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "linux/command_runner.h"
#include "support/shell.h"
#include "support/source_paths.h"

namespace TestSupport {

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& text) {
  return LinuxEx::QuoteShellArgument(text);
}

std::string Tool() {
  return SourcePath("testing/guest/ov_guest");
}
std::string Cache() {
  return BinaryPath("testing/guest");
}

// A stable name for a recipe's text (FNV-1a, 64 bits).
std::string RecipeKey(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  return key;
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// One sha256sum for many files instead of three processes per file, which
// cost most of a judging boot under emulation. Each line is first keyed by
// its path and a tab, which sorts before every character of a name, so the
// lines come out in the order of the sorted paths.
const char kGuestManifest[] = R"sh(manifest() {
  ( cd "$1" && T=$(printf '\t') && {
      find . -type d | sed "s/.*/&${T}dir &/"
      find . -type l | while IFS= read -r p; do echo "$p${T}link $p -> $(readlink "$p")"; done
      find . -type f -print0 | xargs -0 -r sha256sum | sed "s/^[0-9a-f]*  \(.*\)$/\1${T}&/"
    } | LC_ALL=C sort | cut -f2- )
}
)sh";

const std::string& GuestUnavailable() {
  static const std::string reason = [] {
    int status = -1;
    std::string out =
        Shell(Quote(Tool()) + " prepare " + Quote(Cache()) + " 2>&1 >/dev/null", &status);
    if (status == 0) return std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.empty() ? "the guest could not be prepared (status " + std::to_string(status) + ")"
                       : out;
  }();
  return reason;
}

GuestRun RunInGuest(const std::string& script, const std::vector<std::string>& disks,
                    int timeout_seconds, int sector_size) {
  GuestRun run;
  char name[] = "/tmp/ov_guest_script.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return run;
  close(fd);
  if (!WriteText(name, script)) {
    unlink(name);
    return run;
  }
  std::string command =
      Quote(Tool()) + " run " + Quote(Cache()) + " --timeout " + std::to_string(timeout_seconds);
  for (const std::string& disk : disks) command += " --disk " + Quote(disk);
  if (sector_size != 0) command += " --sector-size " + std::to_string(sector_size);
  command += " " + Quote(name);
  run.out = Shell(command, &run.status);
  unlink(name);
  return run;
}

GuestVolume MakeGuestVolume(const std::string& name, uint64_t size, const std::string& format,
                            const std::string& fill) {
  GuestVolume volume;
  const fs::path dir = fs::path(Cache()) / "volumes";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string stem =
      name + "-" + RecipeKey(std::to_string(size) + "\n" + format + "\n" + fill);
  const fs::path image = dir / (stem + ".img");
  const fs::path manifest = dir / (stem + ".manifest");
  volume.image = image.string();

  // One maker per build tree; the others wait and then find it made.
  const int lock = open((dir / (stem + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    volume.error = "cannot lock the fixture " + stem;
    if (lock >= 0) close(lock);
    return volume;
  }
  if (!fs::exists(manifest)) {
    const std::string unavailable = GuestUnavailable();
    if (!unavailable.empty()) {
      volume.error = unavailable;
    } else {
      const std::string work = image.string() + ".new";
      // A new volume formatted, then filled by the guest. A guest that ran
      // past its time (a stall of the emulated kernel on a loaded host;
      // what it said last is on standard error) gets one more boot, on a
      // new volume.
      for (int attempt = 0; attempt < 2; ++attempt) {
        int status = -1;
        const std::string made =
            Shell("rm -f " + Quote(work) + " && truncate -s " + std::to_string(size) + " " +
                      Quote(work) + " && IMG=" + Quote(work) + " && (" + format + ") 2>&1",
                  &status);
        if (status != 0) {
          volume.error = "format failed: " + made;
          break;
        }
        const GuestRun run = RunInGuest(fill, {work});
        if (run.status != 0) {
          volume.error =
              "the guest's fill ended with status " + std::to_string(run.status) + ": " + run.out;
          if (run.status == 124) continue;
          break;
        }
        volume.error.clear();
        fs::rename(work, image, ec);
        if (ec || !WriteText(manifest.string() + ".new", run.out))
          volume.error = "cannot store the fixture " + stem;
        else
          fs::rename(manifest.string() + ".new", manifest, ec);
        break;
      }
      if (!volume.error.empty()) fs::remove(work, ec);
    }
  }
  if (volume.error.empty()) volume.manifest = ReadText(manifest);
  flock(lock, LOCK_UN);
  close(lock);
  return volume;
}

bool CopyImage(const std::string& from, const std::string& to) {
  int status = -1;
  Shell("cp --sparse=always " + Quote(from) + " " + Quote(to), &status);
  return status == 0;
}

}  // namespace TestSupport
