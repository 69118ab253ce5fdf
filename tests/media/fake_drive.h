// A drive directory for ov_fake_recorder: links named cdrecord, readcd and
// growisofs, the disc's state and image, and the calls log; and the
// recorder setup that runs those links.
#pragma once

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/recording_commands.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace MediaTest {

class FakeDrive {
 public:
  FakeDrive() : dir_("ov_fake_drive") {
    const std::string fake = TestSupport::BinaryPath("ov_fake_recorder");
    for (const char* name : {"cdrecord", "readcd", "growisofs"})
      (void)!symlink(fake.c_str(), (dir_ / name).c_str());
  }

  // Replaces the state with `lines` ("key=value" each).
  void SetState(const std::map<std::string, std::string>& keys) {
    std::ofstream out(dir_ / "state");
    for (const auto& [k, v] : keys) out << k << "=" << v << "\n";
  }
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> keys;
    std::ifstream in(dir_ / "state");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
  }
  // A blank disc of `media` (cd, dvd) with `capacity` sectors; the image
  // and the calls log start empty.
  void Insert(const std::string& media, uint64_t capacity,
              std::map<std::string, std::string> extra = {}) {
    extra["media"] = media;
    extra["capacity"] = std::to_string(capacity);
    extra.emplace("writes", "1");
    SetState(extra);
    unlink((dir_ / "disc.img").c_str());
    unlink((dir_ / "calls").c_str());
  }
  // Keeps the current disc under `name` (its image and state).
  void Keep(const std::string& name) const {
    rename((dir_ / "disc.img").c_str(), (dir_ / (name + ".img")).c_str());
    rename((dir_ / "state").c_str(), (dir_ / (name + ".state")).c_str());
  }
  // Puts the disc kept under `name` back into the drive.
  void Reinsert(const std::string& name) const {
    rename((dir_ / (name + ".img")).c_str(), (dir_ / "disc.img").c_str());
    rename((dir_ / (name + ".state")).c_str(), (dir_ / "state").c_str());
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "calls");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // "start+length" of each session.
  std::string Sessions() const { return State()["sessions"]; }

  backupmedia::MediaDeviceInfo Device() const {
    backupmedia::MediaDeviceInfo d;
    d.kind = 134;
    d.devicePath = "-dev=/dev/sg7";
    d.displayName = u"cd7:/";
    d.vendor = "FAKE";
    return d;
  }
  backupmedia::RecorderSetup Setup() const {
    backupmedia::RecorderSetup s;
    s.programs.cdrecord = dir_ / "cdrecord";
    s.programs.readcd = dir_ / "readcd";
    s.programs.growisofs = dir_ / "growisofs";
    s.blockDeviceOf = [](const std::string&) { return std::string("/dev/sr7"); };
    s.openLog = [] { return std::unique_ptr<o_file>(); };
    return s;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  TestSupport::TempDir dir_;
};

}  // namespace MediaTest
