// A fake SMB network for the browser tests: the stand-in helper program
// (testing/qsamba/qsamba) answering from a JSON description, the record of
// every run it made, a resolver file, a host name, domain addresses and a
// settable clock, and a browser wired to all of them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "linux/qsamba_runner.h"
#include "linux/samba_browser_impl.h"
#include "linux_test_support.h"
#include "support/source_paths.h"

namespace linux_test {

inline const std::string kFakeQsamba = TestSupport::SourcePath("testing/qsamba/qsamba");

// The browser's sources of time, host name and domain addresses.
inline int64_t g_now = 1000;
inline std::string g_host_name = "testhost";
inline std::map<std::string, std::string> g_domain_addresses;

inline int64_t FakeNow() {
  return g_now;
}
inline void FakeHostName(std::string& name) {
  name = g_host_name;
}
inline bool FakeNameToNumericHost(const std::string& name, std::string& address) {
  auto it = g_domain_addresses.find(name);
  if (it == g_domain_addresses.end()) return false;
  address = it->second;
  return true;
}

class FakeNetwork {
 public:
  // `network` is the JSON description (see the fake's header).
  explicit FakeNetwork(const std::string& network, const std::string& resolv_conf = "")
      : net_env_("QSAMBA_FAKE_NET", (dir_ / "net.json").c_str()),
        log_env_("QSAMBA_FAKE_LOG", (dir_ / "runs.log").c_str()),
        mounts_env_("QSAMBA_FAKE_MOUNTS", dir_.path().c_str()),
        program_({kFakeQsamba}) {
    SetNetwork(network);
    WriteFile(dir_ / "resolv.conf", resolv_conf);
    g_now = 1000;
    g_host_name = "testhost";
    g_domain_addresses.clear();
  }

  void SetNetwork(const std::string& network) { WriteFile(dir_ / "net.json", network); }

  // The argument lists of the runs so far, in order.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const std::string& line : SplitLines(ReadFile(dir_ / "runs.log"))) {
      std::vector<std::string> args;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        args.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      runs.push_back(args);
    }
    return runs;
  }
  // The runs' argument lists joined by blanks, for readable comparisons.
  std::vector<std::string> RunTexts() const {
    std::vector<std::string> out;
    for (const auto& run : Runs()) {
      std::string text;
      for (const std::string& a : run) text += (text.empty() ? "" : " ") + a;
      out.push_back(text);
    }
    return out;
  }
  void ClearRuns() { WriteFile(dir_ / "runs.log", ""); }

  LinuxEx::BrowserSetup Setup() {
    LinuxEx::BrowserSetup setup;
    setup.helper = &program_;
    setup.resolver.resolv_conf = dir_ / "resolv.conf";
    setup.resolver.get_host_name = &FakeHostName;
    setup.resolver.name_to_numeric_host = &FakeNameToNumericHost;
    setup.now_seconds = &FakeNow;
    return setup;
  }
  std::unique_ptr<LinuxEx::SambaBrowserImpl> MakeBrowser() {
    return std::make_unique<LinuxEx::SambaBrowserImpl>(Setup());
  }

  LinuxEx::QsambaProgram& program() { return program_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv net_env_;
  ScopedEnv log_env_;
  ScopedEnv mounts_env_;
  LinuxEx::QsambaProgram program_;
};

inline WString W(const char* text) {
  return Common::FromUtf8(text);
}
inline std::string N(const WString& text) {
  return Common::ToUtf8(text);
}

}  // namespace linux_test
