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
  // Then the run's keep, unless a record it names stands (it keeps the
  // run's names, which may hold a box's previous members). A run stopped
  // in between leaves a keep alone, which the next run's start removes.
  bool exists = false;
  const std::optional<std::vector<WString>> kept = ReadKeep(staging_, token_, &exists);
  if (exists && kept && AllGone(staging_, *kept)) RemoveQuietly(staging_, KeepName(token_));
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
  // The run's keep stands before anything is staged: it tells this run's
  // names from those of an earlier version, which may have left a record no
  // listing shows (ReadKeep). One that names records (of an earlier attempt
  // of the run) keeps them.
  if (Common::Error e = WriteKeep(staging_, token_, {})) throw e;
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
    const bool keep_listed = std::find(names.begin(), names.end(), KeepName(token)) != names.end();
    bool concerned = keep_listed;
    for (const WString& name : names)
      concerned = concerned ||
                  (IsCommitRecordOf(token, name) && IsCommitRecordFor(name, box_path, archive));
    // A run of an earlier version (no keep, asked for by name) may have a
    // record of this box and archive that the listing left out: asked for
    // by its name.
    std::vector<WString> asked;
    if (!concerned && AskPresence(staging_, KeepName(token)) == Presence::kAbsent) {
      WString named;
      if (AskEarlierRecord(staging_, token, box_path, archive, named) == Presence::kPresent) {
        asked.push_back(named);
        concerned = true;
      }
    }
    if (!concerned) continue;
    // The records the run's keep names, asked for by its name, count as
    // much as those listed: the listing may have left them out.
    bool has_keep = false;
    const std::optional<std::vector<WString>> kept = ReadKeep(staging_, token, &has_keep);
    if (!kept) continue;  // whose records they are cannot be learned: all stay
    std::vector<WString> candidates = names;
    candidates.insert(candidates.end(), asked.begin(), asked.end());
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
      // A run without a keep gets none: one would say that it names every
      // record of the run, and the run may have others no listing shows.
      if (replaced && has_keep) {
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
    // A run of an earlier version (no keep) may have records of other
    // boxes that no listing shows: its records of this box and archive go,
    // its other names stay.
    if (!last || !has_keep) continue;
    // The run file and keep go only once every other listed name is seen
    // gone (RemoveIfDead): a name left without them would be taken for an
    // earlier version's and never go.
    bool gone = true;
    for (const WString& name : names)
      if (name != run_file && name != KeepName(token) && records.count(name) == 0)
        gone = RemoveIfThere(staging_, name) && gone;
    if (gone) RemoveIfDead(token, {run_file});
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
  // for by name; a keep that cannot be read keeps everything, and so does
  // a run without one (of an earlier version, whose records are known to
  // no one but a listing, which may leave them out).
  bool has_keep = false;
  const std::optional<std::vector<WString>> kept = ReadKeep(staging_, token, &has_keep);
  if (!kept || !has_keep || !AllGone(staging_, *kept)) return;
  // The run file and then the keep go last, once every other name is seen
  // gone (a removal whose reply was lost may have been carried out, or
  // not): a name left without them would be taken for an earlier version's,
  // and a keep alone is of a run of this version.
  const WString keep = KeepName(token);
  bool gone = true;
  for (const WString& name : names)
    if (name != run_file && name != keep) gone = RemoveIfThere(staging_, name) && gone;
  if (!gone) return;
  if (has_run_file) RemoveQuietly(staging_, run_file);
  RemoveQuietly(staging_, keep);
}

}  // namespace Tool
