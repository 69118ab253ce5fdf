// Commit lock and record names, and the download's look at the records.
#include "tool/commit/commit_record.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "tool/commit/staging_run.h"
#include "tool/console.h"
#include "tool/exit_codes.h"
#include "tool/storage_codes.h"

namespace Tool {
namespace {

constexpr char16_t kRecordPart[] = u".ovcommit.";

// The text whose 16-bit units `hex` gives as four hexadecimal digits each
// (BoxHex); none when `hex` is not of that form.
std::optional<WString> FromHex(const WString& hex) {
  if (hex.empty() || hex.size() % 4 != 0) return std::nullopt;
  WString text;
  for (size_t at = 0; at < hex.size(); at += 4) {
    char16_t unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char16_t c = hex[i];
      int digit = -1;
      if (c >= u'0' && c <= u'9') digit = c - u'0';
      if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
      if (digit < 0) return std::nullopt;
      unit = static_cast<char16_t>((unit << 4) | digit);
    }
    text.push_back(unit);
  }
  return text;
}

// The download cannot tell whether a record stands: it refuses, with
// `cause` saying why.
[[noreturn]] void ThrowUnlisted(const Common::Error& cause) {
  Common::Error refused(Common::kErrToolFailure,
                        "The staging directory .ovtmp, which holds the records of uploads' "
                        "commits, could not be listed, so whether an upload left the box "
                        "holding members of two uploads cannot be told.",
                        OV_PLACE("StagingNames"));
  if (cause) refused.SetCause(cause);
  throw refused;
}

// The names of the staging directory. Only a listing read to its end says
// that no record stands: any other answer refuses, "not found" included,
// since a record once written may stand in a directory that cannot be read.
std::vector<WString> StagingNames(rio_dir& root) {
  std::unique_ptr<rio_dir> staging(root.OpenDir(kStagingDirName));
  Common::Error e = root.TakeError();
  if (e || staging == nullptr) ThrowUnlisted(e);
  std::unique_ptr<i_dir::iterator> entries(staging->GetIterator());
  e = staging->TakeError();
  if (e || entries == nullptr) ThrowUnlisted(e);
  std::vector<WString> names;
  for (;; entries->Next()) {
    if (entries->InError()) {
      e = entries->TakeError();
      if (e.Code() == kFileEndOfFile) break;
      ThrowUnlisted(e);
    }
    const char16_t* raw = entries->GetName();
    if (raw != nullptr) names.emplace_back(raw);
  }
  return names;
}

}  // namespace

Common::Error WriteRecord(rio_dir& staging, const WString& name) {
  std::unique_ptr<rio_file> file(staging.Create(name.c_str(), true, nullptr));
  Common::Error e = staging.TakeError();
  if (e.Code() == 0 && file == nullptr)
    e = MakeFileError(kFileCreateError, OV_PLACE("WriteRecord"));
  if (e.Code() == 0) {
    file->Flush();
    e = file->TakeError();
  }
  file.reset();
  staging.TakeError();
  return e;
}

Presence AskPresence(rio_dir& staging, const WString& name) {
  std::unique_ptr<rio_file> file(staging.OpenIO(name.c_str(), true));
  const Common::Error e = staging.TakeError();
  if (IsFileMissing(e)) return Presence::kAbsent;
  if (e || file == nullptr) return Presence::kUnknown;
  return Presence::kPresent;
}

WString MixGuardName(const WString& box_path, const WString& archive) {
  return u"mixed." + BoxHex(Common::FoldStorageName(box_path)) + u"." +
         BoxHex(Common::FoldStorageName(archive));
}

WString KeepName(const WString& token) {
  return token + u".ovkeep";
}

Common::Error WriteNameList(rio_dir& staging, const WString& file_name,
                            const std::vector<WString>& names) {
  // The list only grows: a name already there stays, a new one is added at
  // its end (the storage appends; it does not rewrite a file in place).
  bool exists = false;
  const std::optional<std::vector<WString>> listed = ReadNameList(staging, file_name, &exists);
  if (!listed) return MakeFileError(kFileReadError, OV_PLACE("WriteNameList"));
  return AddToNameList(staging, file_name, exists, *listed, names);
}

Common::Error AddToNameList(rio_dir& staging, const WString& file_name, bool exists,
                            const std::vector<WString>& listed, const std::vector<WString>& names) {
  std::string text;
  for (const WString& name : names)
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) text += Utf8(name) + "\n";
  if (exists && text.empty()) return Common::Error();
  std::unique_ptr<rio_file> file(staging.Create(file_name.c_str(), true, nullptr));
  Common::Error e = staging.TakeError();
  if (e.Code() == 0 && file == nullptr)
    e = MakeFileError(kFileCreateError, OV_PLACE("WriteNameList"));
  if (e.Code() == 0) {
    uint64_t count = 0;
    file->SeekEnd(0);
    if (!text.empty()) file->Write(text.data(), text.size(), count);
    file->Flush();
    e = file->TakeError();
    if (e.Code() == 0 && count != text.size())
      e = MakeFileError(kFileWriteError, OV_PLACE("WriteNameList"));
  }
  file.reset();
  staging.TakeError();
  return e;
}

std::optional<std::vector<WString>> ReadNameList(rio_dir& staging, const WString& file_name,
                                                 bool* exists) {
  std::unique_ptr<rio_file> file(staging.OpenIO(file_name.c_str(), true));
  const Common::Error e = staging.TakeError();
  if (exists != nullptr) *exists = !e;
  if (IsFileMissing(e)) return std::vector<WString>();
  if (e || file == nullptr) return std::nullopt;
  // A list of a few record names: anything longer is not one.
  constexpr int64_t kMaxList = 1 << 20;
  const int64_t size = file->Size();
  if (file->TakeError() || size < 0 || size > kMaxList) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  file->Rewind();
  uint64_t count = 0;
  if (size > 0) file->Read(text.data(), text.size(), count);
  if (file->TakeError() || count != text.size()) return std::nullopt;
  std::vector<WString> names;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // A list cut short names what it cannot spell: it is not read.
    if (end == std::string::npos) return std::nullopt;
    const WString name = Common::FromUtf8(text.substr(at, end - at));
    const WString token = StagingRun::TokenOf(name);
    if (token.empty() || !IsCommitRecordOf(token, name)) return std::nullopt;
    names.push_back(name);
    at = end + 1;
  }
  return names;
}

Common::Error WriteKeep(rio_dir& staging, const WString& token,
                        const std::vector<WString>& records) {
  return WriteNameList(staging, KeepName(token), records);
}

std::optional<std::vector<WString>> ReadKeep(rio_dir& staging, const WString& token, bool* exists) {
  std::optional<std::vector<WString>> records = ReadNameList(staging, KeepName(token), exists);
  if (!records) return records;
  for (const WString& record : *records)
    if (StagingRun::TokenOf(record) != token) return std::nullopt;
  return records;
}

bool AllGone(rio_dir& staging, const std::vector<WString>& records) {
  for (const WString& record : records)
    if (AskPresence(staging, record) != Presence::kAbsent) return false;
  return true;
}

bool SameArchive(const WString& a, const WString& b) {
  return Common::SameStorageName(a, b);
}

std::string RecordLine(const CommitRecordEnd& end) {
  const std::string archive = Utf8(end.archive);
  const std::string of =
      std::string(end.earlier ? " of an earlier commit" : " of this upload's commit") + " of " +
      archive + " into the box " + BoxText(end.boxPath) + " (.ovtmp/" + Utf8(end.name) + ")";
  switch (end.state) {
    case RecordState::kNone:
      break;
    case RecordState::kRemoved:
      return "The record" + of + " is removed: downloads of " + archive +
             " from the box are not refused for it.\n";
    case RecordState::kStands:
      return "The record" + of + " stands: downloads of " + archive +
             " from the box are refused until it is uploaded into the box again.\n";
    case RecordState::kUnknown:
      return "Whether the record" + of + " still stands could not be learned: downloads of " +
             archive + " from the box may be refused until it is uploaded into the box again.\n";
  }
  return std::string();
}

std::string BoxText(const WString& box_path) {
  WString box = box_path;
  if (box.ends_with(u"::")) {
    box.resize(box.size() - 2);
    const size_t start = box.rfind(u"::");
    if (start != WString::npos) box = box.substr(start + 2);
  } else if (box.ends_with(u"/")) {
    box.pop_back();
  }
  return Utf8(box);
}

WString BoxHex(const WString& box_path) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  WString hex;
  for (char16_t unit : box_path)
    for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(kDigits[(unit >> shift) & 15]);
  return hex;
}

WString CommitLockName(const WString& box_path) {
  // One lock for every spelling of the box that the storage takes for it.
  // The box is folded as the characters sent to the storage: "Ã©" is the
  // storage's box "ã©" too, never "é" (records of versions that sent a box
  // as its UTF-8 bytes one to a unit named the box the storage held, so
  // they are read as they stand).
  return u"commit." + BoxHex(Common::FoldStorageName(box_path));
}

WString CommitRecordName(const WString& token, const WString& box_path, const WString& archive) {
  return token + kRecordPart + BoxHex(box_path) + u"." + BoxHex(archive);
}

bool IsCommitRecordOf(const WString& token, const WString& name) {
  const WString start = token + kRecordPart;
  return !token.empty() && name.size() > start.size() && name.compare(0, start.size(), start) == 0;
}

namespace {

// What a record's name says after its token: the box path and, unless the
// record was made before records named their archive, the archive (none
// when it cannot be read). False when `name` is no record.
bool ReadRecordName(const WString& name, WString& box, bool& names_archive,
                    std::optional<WString>& archive) {
  const WString token = StagingRun::TokenOf(name);
  if (token.empty() || !IsCommitRecordOf(token, name)) return false;
  const WString rest = name.substr(token.size() + std::char_traits<char16_t>::length(kRecordPart));
  const size_t dot = rest.find(u'.');
  std::optional<WString> named_box = FromHex(rest.substr(0, dot));
  if (!named_box) return false;
  box = *named_box;
  names_archive = dot != WString::npos;
  archive = names_archive ? FromHex(rest.substr(dot + 1)) : std::nullopt;
  return true;
}

// "<what> of an upload's commit of <archive> into the box <box> stands",
// and what that means for the box: `what` names the record or guard seen.
std::string StandsText(const std::string& what, const std::string& archive,
                       const WString& box_path) {
  return what + " of an upload's commit of " + archive + " into the box " + BoxText(box_path) +
         " stands: that commit may not have ended, so the box may hold members of two uploads "
         "of " +
         archive + ".";
}

// The refusal of the archive `archive` (UTF-8) for the reason `why`, a
// record or guard that stands or may: downloads of it wait for its next
// upload into the box.
Common::Error RefusedForMix(const std::string& why, const std::string& archive) {
  return Common::Error(kErrCommitRecordStands,
                       (why + " Downloads of " + archive +
                        " from the box are refused until it is uploaded into the box again.")
                           .c_str(),
                       OV_PLACE("ArchivesRefusedByRecords"));
}

}  // namespace

bool IsCommitRecordFor(const WString& name, const WString& box_path, const WString& archive) {
  WString box;
  bool names_archive = false;
  std::optional<WString> named;
  if (!ReadRecordName(name, box, names_archive, named)) return false;
  // The box and the archive as the storage compares names: a record of
  // "WB" concerns the box "wb" too.
  if (!Common::SameStorageName(box, box_path)) return false;
  return !names_archive || !named || SameArchive(*named, archive);
}

bool RecordNamesNoArchive(const WString& name) {
  WString box;
  bool names_archive = false;
  std::optional<WString> named;
  return ReadRecordName(name, box, names_archive, named) && !names_archive;
}

WString ArchiveOfMember(const WString& name) {
  if (Common::IsImageName(name)) return name;
  return WString(Common::ImageOfJournal(name));
}

Presence AskEarlierRecord(rio_dir& staging, const WString& token, const WString& box_path,
                          const WString& archive, WString& named) {
  Presence found = Presence::kAbsent;
  for (const WString& box : {box_path, Common::FoldStorageName(box_path)}) {
    for (const WString& record :
         {CommitRecordName(token, box, archive), token + kRecordPart + BoxHex(box)}) {
      const Presence presence = AskPresence(staging, record);
      if (presence == Presence::kAbsent || found == Presence::kPresent) continue;
      found = presence;
      named = record;
    }
  }
  return found;
}

RefusedArchives ArchivesRefusedByRecords(rio_dir& root, const WString& box_path,
                                         const std::vector<WString>& names) {
  std::vector<WString> archives;
  for (const WString& name : names) {
    const WString archive = ArchiveOfMember(name);
    bool known = archive.empty();
    for (const WString& other : archives) known = known || SameArchive(other, archive);
    if (!known) archives.push_back(archive);
  }
  RefusedArchives refused;
  if (archives.empty()) return refused;
  const std::vector<WString> names_in_staging = StagingNames(root);
  const auto is_refused = [&refused](const WString& archive) {
    for (const RefusedArchive& r : refused)
      if (SameArchive(r.archive, archive)) return true;
    return false;
  };
  for (const WString& name : names_in_staging) {
    const WString token = StagingRun::TokenOf(name);
    if (token.empty() || !IsCommitRecordOf(token, name)) continue;
    std::vector<const WString*> concerned;
    for (const WString& archive : archives)
      if (!is_refused(archive) && IsCommitRecordFor(name, box_path, archive))
        concerned.push_back(&archive);
    if (concerned.empty()) continue;
    // A record whose run still lives (its run file is locked) belongs to a
    // commit that is going on, or has just ended.
    std::unique_ptr<rio_dir> staging(root.OpenDir(kStagingDirName));
    Common::Error e = root.TakeError();
    if (e || staging == nullptr) throw e ? e : MakeFileError(kFileOpenError, OV_PLACE("Probe"));
    std::unique_ptr<rio_file> probe(staging->OpenIO((token + u".ovrun").c_str(), false));
    e = staging->TakeError();
    probe.reset();
    staging->TakeError();
    const bool busy = e && IsLockedByOther(e);
    if (e && !busy && !IsFileMissing(e)) throw e;
    // Only what the record says is known: a commit of the archive into the
    // box began and was not seen to end. The names its run left may hold
    // the members the box held before.
    std::string left;
    for (const WString& other : names_in_staging) {
      if (StagingRun::TokenOf(other) != token || IsCommitRecordOf(token, other) ||
          other == token + u".ovrun" || other == KeepName(token) || other.ends_with(u".ovsum"))
        continue;
      left += (left.empty() ? "" : ", ") + (".ovtmp/" + Utf8(other));
    }
    for (const WString* each : concerned) {
      const std::string archive = Utf8(*each);
      if (busy) {
        Common::Error going_on(Common::kErrToolFailure,
                               ("An upload is making " + archive + " available in the box " +
                                BoxText(box_path) + " right now.")
                                   .c_str(),
                               OV_PLACE("ArchivesRefusedByRecords"));
        going_on.SetCause(e);
        refused.push_back({*each, going_on});
        continue;
      }
      const std::string kept =
          left.empty() ? std::string()
                       : " The names its upload left, which may hold the members the box held "
                         "before, are " +
                             left + ".";
      refused.push_back(
          {*each,
           RefusedForMix(StandsText("The record .ovtmp/" + Utf8(name), archive, box_path) + kept,
                         archive)});
    }
  }
  // The listing may have left a record out: the guard of each archive not
  // refused yet is asked for by its name, and one that stands, or whose
  // presence cannot be learned, refuses the archive.
  std::unique_ptr<rio_dir> staging;
  const auto open_staging = [&] {
    if (staging != nullptr) return;
    staging.reset(root.OpenDir(kStagingDirName));
    Common::Error e = root.TakeError();
    if (e || staging == nullptr) ThrowUnlisted(e);
  };
  // A run of an earlier version wrote no guard and no keep: its record is
  // found by a listing or by its name, which carries the run's token. So the
  // records of each run the listing shows without its keep (asked for by
  // name: the run's keep says it is of this version) are asked for by name,
  // in every form such a run gave them, with the box as given and as the
  // storage folds it.
  std::vector<WString> tokens;
  for (const WString& name : names_in_staging) {
    const WString token = StagingRun::TokenOf(name);
    if (token.empty() || std::find(tokens.begin(), tokens.end(), token) != tokens.end()) continue;
    if (std::find(names_in_staging.begin(), names_in_staging.end(), KeepName(token)) !=
        names_in_staging.end())
      continue;
    tokens.push_back(token);
  }
  for (const WString& token : tokens) {
    open_staging();
    const Presence keep = AskPresence(*staging, KeepName(token));
    if (keep == Presence::kPresent) continue;
    for (const WString& archive : archives) {
      if (is_refused(archive)) continue;
      WString named;
      const Presence found = keep == Presence::kUnknown
                                 ? Presence::kUnknown
                                 : AskEarlierRecord(*staging, token, box_path, archive, named);
      if (found == Presence::kAbsent) continue;
      const std::string text = Utf8(archive);
      const std::string why =
          found == Presence::kPresent
              ? StandsText("The record .ovtmp/" + Utf8(named), text, box_path)
              : "Whether an upload of an earlier version (its names start with .ovtmp/" +
                    Utf8(token) + ".) left a record of a commit of " + text + " into the box " +
                    BoxText(box_path) +
                    " could not be learned, so the box may hold members of two uploads of " + text +
                    ".";
      refused.push_back({archive, RefusedForMix(why, text)});
    }
  }
  for (const WString& archive : archives) {
    if (is_refused(archive)) continue;
    open_staging();
    const WString guard = MixGuardName(box_path, archive);
    const Presence presence = AskPresence(*staging, guard);
    if (presence == Presence::kAbsent) continue;
    const std::string text = Utf8(archive);
    const std::string why =
        presence == Presence::kPresent
            ? StandsText("The guard .ovtmp/" + Utf8(guard), text, box_path)
            : "Whether the guard .ovtmp/" + Utf8(guard) + " of an upload's commit of " + text +
                  " into the box " + BoxText(box_path) +
                  " stands could not be learned, so the box may hold members of two uploads "
                  "of " +
                  text + ".";
    refused.push_back({archive, RefusedForMix(why, text)});
  }
  return refused;
}

void ThrowIfBoxMissing(i_dir& box) {
  // A box is no entry of its own on the gateway but a part of its files'
  // storage names (their suffix, or for an administrator the front of the
  // full name): it is in the account when its listing holds a name.
  std::unique_ptr<i_dir::iterator> entries(box.GetIterator());
  Common::Error e = box.TakeError();
  if (e) throw e;
  if (entries != nullptr && entries->GetName() != nullptr) return;
  if (entries != nullptr) e = entries->TakeError();
  if (e && e.Code() != kFileEndOfFile) throw e;
  throw MakeFileError(kFileNotFound, OV_PLACE("ThrowIfBoxMissing"));
}

}  // namespace Tool
