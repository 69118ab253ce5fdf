// A fake machine for the disk support tests: a root directory holding the
// fixed files (/proc, /sys, /dev with block nodes made by mknod), the
// volume-tool stand-in (testing/voltools) linked under each tool's name and
// answering from rules, the log of its runs, and a disk-support object wired
// to all of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linux/disk_support.h"
#include "linux_test_support.h"
#include "support/source_paths.h"

namespace linux_test {

inline const std::string kVolTools = TestSupport::SourcePath("testing/voltools/voltools");
inline const char* const kVolToolNames[] = {"dmsetup", "lvm",     "mdadm",
                                            "dmraid",  "drbdadm", "powermt"};

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct ToolRule {
  std::string tool;
  std::vector<std::string> argv;
  std::vector<std::string> outs;  // one per matching run; the last repeats
  int status = 0;
};

class FakeMachine {
 public:
  FakeMachine()
      : rules_env_("VOLTOOLS_RULES", (dir_ / "rules.json").c_str()),
        log_env_("VOLTOOLS_LOG", (dir_ / "runs.log").c_str()) {
    for (const char* sub : {"root", "root/proc", "root/dev", "root/sys", "tools"})
      mkdir((dir_ / sub).c_str(), 0755);
    for (const char* name : kVolToolNames) {
      const std::string link = dir_ / "tools" + "/" + name;
      std::filesystem::create_symlink(kVolTools, link);
      tools_[name] = link;
    }
    SetRules({});
  }

  std::string Root() const { return dir_ / "root"; }
  std::string RootFile(const std::string& path) const { return Root() + path; }

  // Writes `content` at `path` under the root, making its directories.
  void Put(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(RootFile(path)).parent_path());
    WriteFile(RootFile(path), content);
  }
  // A block node at `path` under the root.
  void BlockNode(const std::string& path, unsigned major, unsigned minor) const {
    std::filesystem::create_directories(std::filesystem::path(RootFile(path)).parent_path());
    ASSERT_EQ(mknod(RootFile(path).c_str(), S_IFBLK | 0600, makedev(major, minor)), 0) << path;
  }

  void SetRules(const std::vector<ToolRule>& rules) const {
    std::string json = "{\"rules\": [";
    for (size_t i = 0; i < rules.size(); ++i) {
      const ToolRule& r = rules[i];
      json += i ? ", " : "";
      json += "{\"tool\": " + JsonString(r.tool) + ", \"argv\": [";
      for (size_t a = 0; a < r.argv.size(); ++a) json += (a ? ", " : "") + JsonString(r.argv[a]);
      json += "], \"outs\": [";
      for (size_t o = 0; o < r.outs.size(); ++o) json += (o ? ", " : "") + JsonString(r.outs[o]);
      if (r.outs.empty()) json += "\"\"";
      json += "], \"status\": " + std::to_string(r.status) + "}";
    }
    WriteFile(dir_ / "rules.json", json + "]}");
  }

  // Makes a tool missing: its table entry is empty, so nothing is run.
  void RemoveTool(const std::string& name) { tools_[name] = ""; }

  std::unique_ptr<LinuxEx::DiskSupport> MakeSupport(const std::string& release = "6.1.0") const {
    LinuxEx::DiskSupportSetup setup;
    setup.root = Root();
    setup.tools = LinuxEx::ToolTable(tools_);
    setup.kernel_release = release;
    return std::make_unique<LinuxEx::DiskSupport>(std::move(setup));
  }

  // Each run as the tool's name and its arguments joined by blanks.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    for (std::string line : SplitLines(ReadFile(dir_ / "runs.log"))) {
      for (char& c : line)
        if (c == '\t') c = ' ';
      runs.push_back(line);
    }
    return runs;
  }
  // Each run's words, for checking that one argument arrived whole.
  std::vector<std::vector<std::string>> RunWords() const {
    std::vector<std::vector<std::string>> runs;
    for (const std::string& line : SplitLines(ReadFile(dir_ / "runs.log"))) {
      std::vector<std::string> words;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        words.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      runs.push_back(words);
    }
    return runs;
  }
  void ClearRuns() const { WriteFile(dir_ / "runs.log", ""); }

 private:
  TempDir dir_;
  ScopedEnv rules_env_;
  ScopedEnv log_env_;
  std::map<std::string, std::string> tools_;
};

inline LinuxEx::DeviceNumber Dev(unsigned major, unsigned minor) {
  return makedev(major, minor);
}

}  // namespace linux_test
