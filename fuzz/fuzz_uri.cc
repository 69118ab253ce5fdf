// Fuzzes the URI parser with UTF-16 texts: a text is either refused with the
// one error or split into parts that lie inside it.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "common/error.h"
#include "network/tls/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WString text(size / 2, u'\0');
  if (!text.empty()) memcpy(text.data(), data, text.size() * 2);
  std::unique_ptr<Network::Uri> uri;
  try {
    uri = Network::CreateUri(text);
  } catch (const Common::Error& e) {
    if (e.Code() != 0x30406) __builtin_trap();
    return 0;
  }
  size_t parts = uri->GetAuthority().size() + uri->GetPath().size() + uri->GetQuery().size() +
                 uri->GetFragment().size();
  if (parts > text.size() || uri->ToString() != text) __builtin_trap();
  std::unique_ptr<Network::Uri> copy = uri->Clone();
  copy->RemoveFragment();
  if (!copy->GetFragment().empty() || copy->ToString().size() > text.size()) __builtin_trap();
  return 0;
}
