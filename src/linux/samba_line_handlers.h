// The handlers that turn the SMB helper's lines into browser records.
#pragma once

#include <string>

#include "linux/samba_browser_impl.h"

namespace LinuxEx {

// Context of the host-line handler. Without `with_context` (the master
// queries) only the records are stored; with it, the host of the last line
// goes into `*slot` (when not null) and its alias is set when the line's name
// differs from `key_name`.
struct HostLineContext {
  SambaBrowserImpl* browser = nullptr;
  bool with_context = false;
  SambaBrowserImpl::HostInfo** slot = nullptr;
  WString key_name;
};
void AddHostIP(const std::string& line, void* context);

// Context of the host-list handler: the master whose list is read.
struct HostListContext {
  SambaBrowserImpl* browser = nullptr;
  SambaBrowserImpl::HostInfo* master = nullptr;
};
void AddHost(const std::string& line, void* context);

// The share-line handler; the context is the HostInfo whose shares are listed.
void AddShare(const std::string& line, void* context);

}  // namespace LinuxEx
