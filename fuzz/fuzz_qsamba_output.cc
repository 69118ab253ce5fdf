// Fuzzes the reading of the SMB helper's output: the bytes are cut into lines
// (in read pieces of a size taken from the first byte), every line goes
// through the three line grammars and into a browser's records through the
// line handlers. Lines must come out whole and bounded, parsed fields must
// meet their grammar, and records must be found under the names parsed.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "common/text_conversion.h"
#include "linux/qsamba_lines.h"
#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"

namespace {

struct Run {
  LinuxEx::SambaBrowserImpl* browser;
  LinuxEx::SambaBrowserImpl::HostInfo* host;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void OnLine(const std::string& line, void* context) {
  auto* run = static_cast<Run*>(context);
  Check(line.find('\n') == std::string::npos);
  Check(line.size() <= LinuxEx::kMaxQsambaLineLength);
  Check(LinuxEx::UnescapeField(line).size() <= line.size());

  LinuxEx::QsambaHostLine host;
  if (LinuxEx::ParseHostLine(line, host)) {
    Check(LinuxEx::IsNumericAddress(host.address));
    Check(!host.name.empty() && !host.workgroup.empty());
    LinuxEx::SambaBrowserImpl::HostInfo* slot = nullptr;
    LinuxEx::HostLineContext context{run->browser, true, &slot, WString()};
    LinuxEx::AddHostIP(line, &context);
    Check(slot != nullptr && slot->address == host.address);
    WString key = Common::FromUtf8(host.name);
    Common::ToUpperWide(key);
    Check(run->browser->LookupHostCache(key) == slot);
  }
  LinuxEx::QsambaHostListLine listed;
  if (LinuxEx::ParseHostListLine(line, listed)) {
    Check(!listed.name.empty() && !listed.workgroup.empty());
    LinuxEx::HostListContext context{run->browser, run->host};
    LinuxEx::AddHost(line, &context);
  }
  LinuxEx::QsambaShareLine share;
  if (LinuxEx::ParseShareLine(line, share)) {
    Check(!share.name.empty());
    LinuxEx::AddShare(line, run->host);
    Check(run->browser->LookupShare(run->host, Common::FromUtf8(share.name)) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  LinuxEx::QsambaProgram no_helper({});
  LinuxEx::BrowserSetup setup;
  setup.helper = &no_helper;
  LinuxEx::SambaBrowserImpl browser(setup);
  const std::string address = "10.0.0.1";
  Run run{&browser, browser.AddHostRecord("WG", "MASTER", WString(), nullptr, &address, nullptr)};
  LinuxEx::QsambaLineSplitter splitter(&OnLine, &run);
  for (size_t i = 0; i < size; i += piece)
    splitter.Feed(reinterpret_cast<const char*>(data) + i, std::min(piece, size - i));
  return 0;
}
