#include "tool/staging_run.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "storage/remote_file.h"
#include "tool/commit_record.h"

namespace Tool {
namespace {

constexpr size_t kTokenDigits = 16;
constexpr char16_t kRunFileEnd[] = u".ovrun";

bool IsTokenDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

void RemoveQuietly(rio_dir& dir, const WString& name) {
  dir.Remove(name.c_str());
  dir.TakeError();
}

}  // namespace

StagingRun::StagingRun(rio_dir& staging) : staging_(staging) {
  std::random_device random;
  static const char16_t kDigits[] = u"0123456789abcdef";
  for (size_t i = 0; i < kTokenDigits; ++i) token_.push_back(kDigits[random() & 15]);
}

StagingRun::~StagingRun() {
  if (runFile_ == nullptr) return;
  runFile_.reset();
  staging_.TakeError();
  RemoveQuietly(staging_, RunFileName());
}

WString StagingRun::StagedName(const WString& name) const {
  return token_ + u"." + name;
}

WString StagingRun::RunFileName() const {
  return token_ + kRunFileEnd;
}

WString StagingRun::TokenOf(const WString& name) {
  if (name.size() <= kTokenDigits || name[kTokenDigits] != u'.') return WString();
  for (size_t i = 0; i < kTokenDigits; ++i)
    if (!IsTokenDigit(name[i])) return WString();
  return name.substr(0, kTokenDigits);
}

void StagingRun::TakeRunFile() {
  // Locked from its creation on; the flush makes it exist on the storage
  // before any member does.
  std::unique_ptr<rio_file> file(staging_.Create(RunFileName().c_str(), false, nullptr));
  Common::Error e = staging_.TakeError();
  if (e.Code() == 0 && file == nullptr)
    e = MakeFileError(kFileCreateError, OV_PLACE("StagingRun::Begin"));
  if (e.Code() != 0) throw e;
  runFile_ = std::move(file);  // from here on the destructor removes it
  runFile_->Flush();
  if (Common::Error failure = runFile_->TakeError()) {
    runFile_.reset();
    staging_.TakeError();
    RemoveQuietly(staging_, RunFileName());
    throw failure;
  }
}

void StagingRun::Confirm() {
  if (runFile_ == nullptr) {
    TakeRunFile();
    return;
  }
  QStorage::File::RenewLockRequest renew;
  runFile_->IOCTL(&renew);
  const Common::Error renewed = runFile_->TakeError();
  // A file that is no storage file has no lease to renew.
  if (!renewed || renewed.Code() == kFileNotSupported) return;
  // The lock lapsed, or cannot be known to hold: it is taken anew. The run
  // file itself may be gone (a run that took this one for dead removed it),
  // so it is made again if need be; until then nothing of the run is
  // touched. Members another run removed meanwhile are staged again, as
  // their marks go with them.
  runFile_.reset();
  staging_.TakeError();
  TakeRunFile();
}

std::vector<std::pair<WString, std::vector<WString>>> StagingRun::OtherRuns() {
  std::map<WString, std::vector<WString>> others;
  std::unique_ptr<i_dir::iterator> entries(staging_.GetIterator());
  staging_.TakeError();
  for (; entries != nullptr && !entries->InError(); entries->Next()) {
    const char16_t* raw = entries->GetName();
    if (raw == nullptr) break;
    const WString name(raw);
    const WString token = TokenOf(name);
    if (!token.empty() && token != token_) others[token].push_back(name);
  }
  return {others.begin(), others.end()};
}

void StagingRun::Begin() {
  Confirm();
  for (const auto& [token, names] : OtherRuns()) RemoveIfDead(token, names);
}

void StagingRun::RemoveLeftCommits(const WString& box_path, const WString& archive) {
  for (const auto& [token, names] : OtherRuns()) {
    std::vector<WString> records;
    for (const WString& name : names)
      if (IsCommitRecordFor(name, box_path, archive)) records.push_back(name);
    // A record that names no archive (made before records did) concerns
    // every archive of its box for downloads; it is cleared only by the
    // archive its run staged.
    if (records.empty() || RunStagedAnotherArchive(token, names, archive)) continue;
    // A run that still lives keeps its run file; the records go last.
    for (const WString& name : names) {
      if (name != token + kRunFileEnd &&
          std::find(records.begin(), records.end(), name) == records.end())
        RemoveQuietly(staging_, name);
    }
    for (const WString& record : records) RemoveQuietly(staging_, record);
  }
}

void StagingRun::RemoveIfDead(const WString& token, const std::vector<WString>& names) {
  const WString run_file = token + kRunFileEnd;
  bool has_run_file = false;
  for (const WString& name : names) {
    // A run that left a commit record keeps what the box it committed into
    // may need: its previous members.
    if (IsCommitRecordOf(token, name)) return;
    has_run_file = has_run_file || name == run_file;
  }
  if (has_run_file) {
    // Opening it for writing locks it: that fails while its run holds it.
    std::unique_ptr<rio_file> probe(staging_.OpenIO(run_file.c_str(), false));
    const Common::Error e = staging_.TakeError();
    if (e.Code() != 0 || probe == nullptr) return;  // alive, or not known to be dead
    probe.reset();
    staging_.TakeError();
  }
  // The run file goes last: a member without it is known to be left over.
  for (const WString& name : names)
    if (name != run_file) RemoveQuietly(staging_, name);
  if (has_run_file) RemoveQuietly(staging_, run_file);
}

}  // namespace Tool
