// Running scripts in the test guest, and the volumes it makes once.
#include "support/guest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
  return MakeGuestVolumes({{name, size, format, fill}}).front();
}

namespace {

// The stored name of a recipe's volume: the recipe's text names it.
std::string StemOf(const GuestVolumeRecipe& r) {
  return r.name + "-" + RecipeKey(std::to_string(r.size) + "\n" + r.format + "\n" + r.fill);
}

// One volume of a group: where it is stored and the lock that makes one
// maker per build tree.
struct Stored {
  std::string stem;
  fs::path image, manifest;
  int lock = -1;
};

// The guest script that runs each fill in turn, each alone with `sh -e` and
// its device in $DEV, printing between two marks what it printed and how it
// ended. The first mark is "@@ov-fill <n>"; the last, "@@ov-fill-end <n>
// <status>", follows a line break of its own, so that a text without one at
// its end comes back as it was printed. Each fill starts in an empty /tmp,
// its working folder, as in a boot of its own; a volume a fill leaves
// mounted (one the guest is to power off with) stays so, under the next
// fill's mount on /mnt.
std::string FillScript(const std::vector<const GuestVolumeRecipe*>& fills) {
  std::string script = "mkdir -p /ov-fills\n";
  for (size_t i = 0; i < fills.size(); ++i) {
    const std::string n = std::to_string(i), file = "/ov-fills/" + n;
    std::string mark = "OV_GUEST_FILL";
    while (fills[i]->fill.find(mark) != std::string::npos) mark += "_";
    script += "cat > " + file + ".sh <<'" + mark + "'\n" + fills[i]->fill +
              (fills[i]->fill.empty() || fills[i]->fill.back() == '\n' ? "" : "\n") + mark +
              "\ncd /\nrm -rf /tmp\nmkdir -m 1777 /tmp\ncd /tmp\nst=0\nDEV=/dev/vd" +
              static_cast<char>('a' + i) + " sh -e " + file + ".sh > " + file +
              ".out 2>&1 || st=$?\necho '@@ov-fill " + n + "'\ncat " + file +
              ".out\necho\necho \"@@ov-fill-end " + n + " $st\"\n";
  }
  return script;
}

// What each fill printed, by its place, and its status; a fill whose end
// mark is missing (the guest stopped first) has status -1.
std::vector<std::pair<int, std::string>> SplitFills(const std::string& out, size_t count) {
  std::vector<std::pair<int, std::string>> fills(count, {-1, std::string()});
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string begin = "@@ov-fill " + std::to_string(i) + "\n";
    const std::string end = "\n@@ov-fill-end " + std::to_string(i) + " ";
    const size_t b = out.find(begin, at);
    if (b == std::string::npos || (b != 0 && out[b - 1] != '\n')) break;
    const size_t e = out.find(end, b + begin.size() - 1);
    if (e == std::string::npos) break;
    const size_t line = out.find('\n', e + end.size());
    if (line == std::string::npos) break;
    // The line break the script added after the text opens the end mark.
    fills[i].second = out.substr(b + begin.size(), e - (b + begin.size()));
    fills[i].first = std::atoi(out.substr(e + end.size(), line - e - end.size()).c_str());
    at = line;
  }
  return fills;
}

}  // namespace

std::vector<GuestVolume> MakeGuestVolumes(const std::vector<GuestVolumeRecipe>& recipes) {
  std::vector<GuestVolume> volumes(recipes.size());
  const fs::path dir = fs::path(Cache()) / "volumes";
  std::error_code ec;
  fs::create_directories(dir, ec);

  // One maker per build tree; the others wait and then find it made. The
  // locks are taken in the order of their names, so that two groups sharing
  // volumes never wait on each other.
  std::map<std::string, Stored> stored;
  for (const GuestVolumeRecipe& r : recipes) {
    const std::string stem = StemOf(r);
    stored[stem] = {stem, dir / (stem + ".img"), dir / (stem + ".manifest")};
  }
  std::string error;
  for (auto& [stem, s] : stored) {
    s.lock = open((dir / (stem + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (s.lock < 0 || flock(s.lock, LOCK_EX) != 0) {
      error = "cannot lock the fixture " + stem;
      break;
    }
  }

  // Those not yet made: each formatted, then all filled in one boot. A
  // guest that ran past its time (a stall of the emulated kernel on a
  // loaded host; what it said last is on standard error) gets one more
  // boot for the fills it did not end, on new volumes.
  std::map<std::string, std::string> errors;
  std::vector<const GuestVolumeRecipe*> missing;
  std::vector<Stored*> missingStored;
  for (const GuestVolumeRecipe& r : recipes) {
    const std::string stem = StemOf(r);
    Stored& s = stored[stem];
    if (!error.empty() || fs::exists(s.manifest)) continue;
    if (std::find(missingStored.begin(), missingStored.end(), &s) != missingStored.end()) continue;
    missing.push_back(&r);
    missingStored.push_back(&s);
  }
  if (error.empty() && !missing.empty()) {
    const std::string unavailable = GuestUnavailable();
    if (!unavailable.empty()) error = unavailable;
  }
  for (int attempt = 0; error.empty() && !missing.empty() && attempt < 2; ++attempt) {
    std::vector<std::string> works;
    for (size_t i = 0; i < missing.size(); ++i) {
      const std::string work = missingStored[i]->image.string() + ".new";
      int status = -1;
      const std::string made = Shell(
          "rm -f " + Quote(work) + " && truncate -s " + std::to_string(missing[i]->size) + " " +
              Quote(work) + " && IMG=" + Quote(work) + " && (" + missing[i]->format + ") 2>&1",
          &status);
      if (status != 0) errors[missingStored[i]->stem] = "format failed: " + made;
      works.push_back(work);
    }
    const GuestRun run =
        RunInGuest(FillScript(missing), works, 900 + 450 * static_cast<int>(missing.size() - 1));
    const std::vector<std::pair<int, std::string>> fills = SplitFills(run.out, missing.size());
    std::vector<const GuestVolumeRecipe*> again;
    std::vector<Stored*> againStored;
    for (size_t i = 0; i < missing.size(); ++i) {
      Stored& s = *missingStored[i];
      const auto& [status, out] = fills[i];
      if (errors.count(s.stem) != 0) {
        // Its format failed; the fill's verdict says nothing more.
      } else if (status == 0) {
        fs::rename(works[i], s.image, ec);
        if (ec || !WriteText(s.manifest.string() + ".new", out))
          errors[s.stem] = "cannot store the fixture " + s.stem;
        else
          fs::rename(s.manifest.string() + ".new", s.manifest, ec);
      } else if (status > 0) {
        errors[s.stem] =
            "the guest's fill ended with status " + std::to_string(status) + ": " + out;
      } else if (run.status == 124 && attempt == 0) {
        again.push_back(missing[i]);
        againStored.push_back(&s);
      } else {
        errors[s.stem] = "the guest ended with status " + std::to_string(run.status) +
                         " before the fill did: " + run.out;
      }
      if (status != 0) fs::remove(works[i], ec);
    }
    missing = again;
    missingStored = againStored;
  }

  for (size_t i = 0; i < recipes.size(); ++i) {
    const GuestVolumeRecipe& r = recipes[i];
    const std::string stem = StemOf(r);
    const Stored& s = stored[stem];
    volumes[i].image = s.image.string();
    if (!error.empty())
      volumes[i].error = error;
    else if (errors.count(stem) != 0)
      volumes[i].error = errors[stem];
    else
      volumes[i].manifest = ReadText(s.manifest);
  }
  for (auto& [stem, s] : stored) {
    if (s.lock < 0) continue;
    flock(s.lock, LOCK_UN);
    close(s.lock);
  }
  return volumes;
}

bool CopyImage(const std::string& from, const std::string& to) {
  int status = -1;
  Shell("cp --sparse=always " + Quote(from) + " " + Quote(to), &status);
  return status == 0;
}

}  // namespace TestSupport
