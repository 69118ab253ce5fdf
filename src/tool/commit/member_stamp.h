// The storage's own stamp of a staged member: its size and last change time
// as the gateway reports them (its file-information reply). Taken when the
// member's upload has ended and asked again before the commit's first move,
// equal stamps say that no writer has changed the member in between, at the
// cost of one request instead of reading all its bytes back. A stamp that
// moved proves nothing against the member (a gateway may stamp a file anew
// without changing its bytes): only its bytes, read back, decide then.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"

namespace Tool {

struct MemberStamp {
  int64_t size = -1;
  int64_t changeTime = 0;  // milliseconds since 1970-01-01 UTC, as the gateway gives it
  bool operator==(const MemberStamp&) const = default;
};

// The stamps taken of a run's staged members as their uploads ended, by
// staged name: a later attempt of the run that reuses a member compares the
// stamp of then.
using MemberStamps = std::map<WString, MemberStamp>;

// The stamp of `name` in `dir` as the gateway gives it now, asked by the
// name itself. None when none can be had: the directory answers no entry by
// name, the entry carries no change time, or the request fails (its error
// then goes into `failure` when given; a missing name is 0x40011 or
// 0x980028 in the chain). Leaves `dir` without an error.
std::optional<MemberStamp> StampNow(i_dir& dir, const WString& name,
                                    Common::Error* failure = nullptr);

}  // namespace Tool
