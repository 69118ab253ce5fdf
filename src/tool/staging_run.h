// One upload run's own part of the staging directory ".ovtmp", which every
// run of the account shares. A run stages each member under a name unique
// to the run (its token, a dot, the member's name), so two runs that upload
// archives of the same name, into one box or into two, never write, reuse,
// remove or commit each other's members.
//
// A run shows that it is alive by holding the run file (its token followed
// by ".ovrun") open and locked on the storage for as long as it runs; the
// storage client refreshes that lock. A member whose run file is missing or
// can be locked by another run belongs to a run that has ended without
// cleaning up (killed, or cut off from the storage until its lock lapsed),
// and is removed by the next run that looks; a member whose run file is
// locked is never touched. Names in ".ovtmp" that do not start with a token
// (left by tools that staged under the members' own names) are left alone.
#pragma once

#include <memory>
#include <vector>

#include "common/wstring.h"
#include "file/dir.h"

namespace Tool {

class StagingRun {
 public:
  // `staging` is the staging directory as seen from the account's root
  // (rio_dir::OpenDir of ".ovtmp"); it must outlive this object. Picks a
  // fresh random token; nothing is asked of the storage yet.
  explicit StagingRun(rio_dir& staging);
  // Releases the run file and removes it, as far as the storage lets it.
  ~StagingRun();
  StagingRun(const StagingRun&) = delete;
  StagingRun& operator=(const StagingRun&) = delete;

  // Creates and locks the run file unless it is held already, then removes
  // what runs that are no longer alive left behind. Throws Common::Error
  // when the run file cannot be made.
  void Begin();

  // The staged name of member `name`: token + "." + name.
  WString StagedName(const WString& name) const;
  // The name of the run file.
  WString RunFileName() const;
  const WString& Token() const { return token_; }

  // The token a staging name starts with; empty when it starts with none.
  static WString TokenOf(const WString& name);

 private:
  // Removes every name of `token`'s run when that run is not alive.
  void RemoveIfDead(const WString& token, const std::vector<WString>& names);

  rio_dir& staging_;
  WString token_;
  std::unique_ptr<rio_file> runFile_;  // held open: its lock says the run is alive
};

}  // namespace Tool
