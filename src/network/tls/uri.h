// A parsed URI over UTF-16 text. Certificates are named by file-scheme URIs:
// the path names a file or directory relative to the current directory and
// the fragment picks a certificate by its SHA-1 thumbprint.
//
// The parser only splits the text into scheme, authority, path, query and
// fragment; nothing is decoded. A text without a scheme (no colon, or the
// colon of a drive letter) is a plain path of the file scheme.
#pragma once

#include <memory>

#include "common/wstring.h"

namespace Network {

class Uri {
 public:
  virtual const WString& GetScheme() const = 0;
  virtual const WString& GetAuthority() const = 0;
  virtual const WString& GetPath() const = 0;
  virtual const WString& GetQuery() const = 0;
  virtual const WString& GetFragment() const = 0;
  // The whole text as parsed (less a removed fragment).
  virtual WString ToString() const = 0;
  // Drops a non-empty fragment and cuts the whole text before its first '#'.
  virtual void RemoveFragment() = 0;
  virtual std::unique_ptr<Uri> Clone() const = 0;
  virtual ~Uri() = default;
};

// Parses `text`. Throws Common::Error 0x30406 (kErrTlsMissing), whose message is the text
// itself, when a scheme is not followed by "//".
std::unique_ptr<Uri> CreateUri(const WString& text);

}  // namespace Network
