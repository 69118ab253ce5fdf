#include "tool/commit/staging_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "storage/remote_file.h"
#include "tool/commit/commit_record.h"
#include "tool/storage_codes.h"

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

// Removes `name`; true when it is gone (removed now, or not there).
bool RemoveIfThere(rio_dir& dir, const WString& name) {
  dir.Remove(name.c_str());
  const Common::Error e = dir.TakeError();
  return !e || IsFileMissing(e);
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

std::optional<StagingRun::Runs> StagingRun::OtherRuns() {
  std::map<WString, std::vector<WString>> others;
  std::unique_ptr<i_dir::iterator> entries(staging_.GetIterator());
  if (staging_.TakeError() || entries == nullptr) return std::nullopt;
  for (;; entries->Next()) {
    if (entries->InError()) {
      // A listing cut short is not acted on at all.
      if (entries->TakeError().Code() == kFileEndOfFile) break;
      return std::nullopt;
    }
    const char16_t* raw = entries->GetName();
    if (raw == nullptr) continue;
    const WString name(raw);
    const WString token = TokenOf(name);
    if (!token.empty() && token != token_) others[token].push_back(name);
  }
  return Runs(others.begin(), others.end());
}

void StagingRun::Begin() {
  Confirm();
  // What runs that ended left is removed only from a listing read to its
  // end, and then only where each name that keeps it is asked for by name.
  if (std::optional<Runs> runs = OtherRuns())
    for (const auto& [token, names] : *runs) RemoveIfDead(token, names);
}

std::optional<std::vector<WString>> StagingRun::BoxArchives(const WString& box_path,
                                                            const WString& archive) {
  std::unique_ptr<rio_dir> box(staging_.OpenDir((u"/" + box_path).c_str()));
  Common::Error e = staging_.TakeError();
  if (e || box == nullptr) return std::nullopt;
  std::unique_ptr<i_dir::iterator> entries(box->GetIterator());
  if (box->TakeError() || entries == nullptr) return std::nullopt;
  std::vector<WString> archives;
  for (;; entries->Next()) {
    if (entries->InError()) {
      // Only a listing read to its end names every archive.
      if (entries->TakeError().Code() == kFileEndOfFile) break;
      return std::nullopt;
    }
    const char16_t* raw = entries->GetName();
    if (raw == nullptr) continue;
    const WString member_of = ArchiveOfMember(raw);
    if (member_of.empty()) continue;
    bool known = false;
    for (const WString& other : archives) known = known || SameArchive(other, member_of);
    if (!known) archives.push_back(member_of);
  }
  // A listing that does not show the archive this run has just made whole
  // in the box does not show the box whole.
  for (const WString& listed : archives)
    if (SameArchive(listed, archive)) return archives;
  return std::nullopt;
}

void StagingRun::RemoveLeftCommits(const WString& box_path, const WString& archive) {
  std::optional<Runs> runs = OtherRuns();
  if (!runs) return;  // kept: a listing cut short says nothing of the records
  std::optional<std::optional<std::vector<WString>>> box_archives;  // listed when first needed
  for (const auto& [token, names] : *runs) {
    bool concerned = std::find(names.begin(), names.end(), KeepName(token)) != names.end();
    for (const WString& name : names)
      concerned = concerned ||
                  (IsCommitRecordOf(token, name) && IsCommitRecordFor(name, box_path, archive));
    if (!concerned) continue;
    // The records the run's keep names, asked for by its name, count as
    // much as those listed: the listing may have left them out.
    const std::optional<std::vector<WString>> kept = ReadKeep(staging_, token);
    if (!kept) continue;  // whose records they are cannot be learned: all stay
    std::vector<WString> candidates = names;
    bool known = true;
    for (const WString& record : *kept) {
      if (std::find(names.begin(), names.end(), record) != names.end()) continue;
      const Presence presence = AskPresence(staging_, record);
      known = known && presence != Presence::kUnknown;
      if (presence == Presence::kPresent) candidates.push_back(record);
    }
    if (!known) continue;
    std::set<WString> records, cleared, earlier;
    for (const WString& name : candidates) {
      if (!IsCommitRecordOf(token, name)) continue;
      records.insert(name);
      if (!IsCommitRecordFor(name, box_path, archive)) continue;
      (RecordNamesNoArchive(name) ? earlier : cleared).insert(name);
    }
    if (cleared.empty() && earlier.empty()) continue;
    // A record that names no archive concerns every archive of its box:
    // one record for each other archive the box holds takes its place,
    // written before it goes, each named first by the run's keep. When the
    // box cannot be listed whole, it stays.
    if (!earlier.empty()) {
      if (!box_archives) box_archives = BoxArchives(box_path, archive);
      bool replaced = box_archives->has_value();
      std::vector<WString> replacements;
      for (size_t i = 0; replaced && i < (*box_archives)->size(); ++i) {
        const WString& other = (**box_archives)[i];
        if (!SameArchive(other, archive))
          replacements.push_back(CommitRecordName(token, box_path, other));
      }
      if (replaced) {
        std::vector<WString> keep(records.begin(), records.end());
        keep.insert(keep.end(), replacements.begin(), replacements.end());
        replaced = !WriteKeep(staging_, token, keep);
      }
      for (size_t i = 0; replaced && i < replacements.size(); ++i) {
        replaced = !Tool::WriteRecord(staging_, replacements[i]);
        records.insert(replacements[i]);
      }
      if (replaced) cleared.insert(earlier.begin(), earlier.end());
    }
    // The run's other names may hold the box's previous members of an
    // archive whose record stands: they go only with its last record, and
    // only once each of its records is asked for by name and found gone,
    // so that no record ever stands without the members it keeps (a run
    // stopped in between leaves members no record names, which the next
    // run's start removes). A run that still lives keeps its run file; the
    // keep and the run file of a dead run go last.
    const WString run_file = token + kRunFileEnd;
    bool last = true;
    for (const WString& record : cleared) last = RemoveIfThere(staging_, record) && last;
    std::vector<WString> others;
    for (const WString& record : records)
      if (cleared.count(record) == 0) others.push_back(record);
    last = last && AllGone(staging_, others);
    if (!last) continue;
    for (const WString& name : names)
      if (name != run_file && name != KeepName(token) && records.count(name) == 0)
        RemoveQuietly(staging_, name);
    RemoveIfDead(token, {run_file});
  }
}

void StagingRun::RemoveIfDead(const WString& token, const std::vector<WString>& names) {
  const WString run_file = token + kRunFileEnd;
  // A run that left a commit record keeps what the box it committed into
  // may need: its previous members.
  for (const WString& name : names)
    if (IsCommitRecordOf(token, name)) return;
  // The run file is asked for by name, listed or not: opening it for
  // writing locks it, which fails while its run holds it.
  std::unique_ptr<rio_file> probe(staging_.OpenIO(run_file.c_str(), false));
  const Common::Error e = staging_.TakeError();
  const bool has_run_file = !e && probe != nullptr;
  if (!has_run_file && !IsFileMissing(e)) return;  // alive, or not known to be dead
  probe.reset();
  staging_.TakeError();
  // Records the listing left out: those the run's keep names are asked
  // for by name; a keep that cannot be read keeps everything.
  const std::optional<std::vector<WString>> kept = ReadKeep(staging_, token);
  if (!kept || !AllGone(staging_, *kept)) return;
  // The run file goes last: a member without it is known to be left over.
  const WString keep = KeepName(token);
  for (const WString& name : names)
    if (name != run_file && name != keep) RemoveQuietly(staging_, name);
  if (!kept->empty() || std::find(names.begin(), names.end(), keep) != names.end())
    RemoveQuietly(staging_, keep);
  if (has_run_file) RemoveQuietly(staging_, run_file);
}

}  // namespace Tool
