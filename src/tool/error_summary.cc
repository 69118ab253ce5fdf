#include "tool/error_summary.h"

#include <cstdio>
#include <vector>

#include "tool/console.h"
#include "tool/storage_codes.h"

namespace Tool {
namespace {

// The OpenSSL queue records repeat what their outer record and the
// verification reason say, in the library's own codes.
constexpr Common::ErrorCode kOpenSslRecord = 0x30411;
// The module of the storage gateway's status codes.
constexpr unsigned kGatewayModule = 0x98;

// The record's text as UTF-8 on one line.
std::string OneLine(const WString& text) {
  std::string out = MessageText(text);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

// `text` followed by the local path (or the two paths) its record failed
// on, when it names one.
std::string WithPath(std::string text, const Common::ErrorRecord& record) {
  const char* first = record.NarrowParam("path");
  if (first == nullptr) first = record.NarrowParam("path1");
  if (text.empty() || first == nullptr || *first == '\0') return text;
  std::string paths = first;
  const char* second = record.NarrowParam("path2");
  if (second != nullptr && *second != '\0') paths += std::string(" -> ") + second;
  if (text.find(paths) != std::string::npos) return text;
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text + " (" + paths + ")";
}

void AddOnce(std::vector<std::string>& parts, std::string text) {
  if (text.empty()) return;
  while (!text.empty() && text.back() == '.') text.pop_back();
  for (const std::string& p : parts)
    if (p == text) return;
  parts.push_back(std::move(text));
}

}  // namespace

std::string DescribeError(const Common::Error& error) {
  std::vector<std::string> parts;
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause) {
    if (r->code == kOpenSslRecord) continue;
    // A request over the account's quota of files: the quota, not the
    // certificate renewal the storage client tried first (nor a local
    // disk), is why.
    if (IsStorageFullOverRenewal(*r)) {
      AddOnce(parts, "the online storage is full: the account's quota is used up");
      break;
    }
    AddOnce(parts, WithPath(OneLine(r->Text()), *r));
    const char* verify = r->NarrowParam("verifyText");
    if (verify != nullptr && *verify != '\0')
      AddOnce(parts, std::string("the gateway's certificate was refused (") + verify + ")");
  }
  if (parts.empty()) {
    // A gateway status without a text of its own still says where it came
    // from.
    const unsigned code = static_cast<unsigned>(error.Code());
    char text[64];
    std::snprintf(text, sizeof text,
                  (code >> 16) == kGatewayModule ? "The storage gateway answered with status 0x%X."
                                                 : "error 0x%X.",
                  code);
    return text;
  }
  std::string line;
  for (const std::string& p : parts) line += (line.empty() ? "" : ": ") + p;
  return line + ".";
}

Common::Error NamingError(const WString& what, const Common::Error& cause,
                          const Common::ErrorPlace& place) {
  Common::Error named(Common::kErrToolFailure, what.c_str(), place);
  named.SetCause(cause);
  return named;
}

}  // namespace Tool
