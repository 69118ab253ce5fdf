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
// locked is never touched, and neither are the names of a run that left a
// commit record (commit_record.h): they hold a box's previous members. Names
// in ".ovtmp" that do not start with a token (left by tools that staged
// under the members' own names, and the commit locks) are left alone.
//
// The storage client renews the run file's lock while the run goes on; a
// gateway that was out of reach for longer than its lease lets it lapse,
// and another run may then take this run for dead. So before the run
// touches its staged names (each attempt, and the commit) it asks the
// gateway to renew the lock, and takes it anew when it lapsed.
#pragma once

#include <memory>
#include <optional>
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

  // Creates and locks the run file unless it is held already (Confirm),
  // then removes what runs that are no longer alive left behind. Throws
  // Common::Error when the run file cannot be made.
  void Begin();

  // Makes sure the run file's lock holds now: asks the gateway to renew it,
  // and when it lapsed (or its renewal fails) takes the lock anew. Throws
  // Common::Error when the lock cannot be had: the run must then touch no
  // staged name.
  void Confirm();

  // After a commit made the box of `box_path` hold `archive` whole: removes
  // the commit records of that archive in that box that other runs left,
  // and the names of each such run once none of its records is left (they
  // hold members the box no longer needs), its records last. Records of the
  // box's other archives stay; a record that names no archive is replaced
  // by one record per other archive the box holds (commit_record.h), and
  // stays when the box cannot be listed whole.
  void RemoveLeftCommits(const WString& box_path, const WString& archive);

  // The staged name of member `name`: token + "." + name.
  WString StagedName(const WString& name) const;
  // The name of the run file.
  WString RunFileName() const;
  const WString& Token() const { return token_; }

  // The token a staging name starts with; empty when it starts with none.
  static WString TokenOf(const WString& name);

 private:
  // The archives the box of `box_path` holds, each once, as its listing
  // (box names compared as the storage compares them) shows them; none when
  // the listing cannot be read to its end or does not show `archive`,
  // which the run has just made whole in the box.
  std::optional<std::vector<WString>> BoxArchives(const WString& box_path, const WString& archive);
  // Removes every name of `token`'s run when that run is not alive.
  void RemoveIfDead(const WString& token, const std::vector<WString>& names);
  // Creates and locks the run file (flushed, so it exists before any member).
  void TakeRunFile();
  // Every name in the staging directory, grouped by the token it starts
  // with (other tokens only); none when the listing cannot be read to its
  // end.
  using Runs = std::vector<std::pair<WString, std::vector<WString>>>;
  std::optional<Runs> OtherRuns();

  rio_dir& staging_;
  WString token_;
  std::unique_ptr<rio_file> runFile_;  // held open: its lock says the run is alive
};

}  // namespace Tool
