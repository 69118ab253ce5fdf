// The stamp of a staged member, asked of the gateway by its name.
#include "tool/commit/member_stamp.h"

#include <memory>

#include "file/dir_iterator.h"

namespace Tool {

std::optional<MemberStamp> StampNow(i_dir& dir, const WString& name, Common::Error* failure) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(name.c_str()));
  Common::Error e = dir.TakeError();
  if (!e && entry != nullptr) e = entry->TakeError();
  if (e || entry == nullptr) {
    if (failure != nullptr) *failure = e;
    return std::nullopt;
  }
  MemberStamp stamp;
  stamp.size = static_cast<int64_t>(entry->Size());
  stamp.changeTime = entry->GetModificationTime();
  if (Common::Error late = entry->TakeError()) {
    if (failure != nullptr) *failure = late;
    return std::nullopt;
  }
  // A time of 0 is no time: the gateway gave none, and two such stamps
  // would say nothing of what happened in between.
  if (stamp.changeTime == 0) return std::nullopt;
  return stamp;
}

}  // namespace Tool
