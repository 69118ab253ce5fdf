// The file-based lock journal.
#include "storage/lock_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "common/guid.h"
#include "common/mutex.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "file/dir_iterator.h"
#include "file/file.h"
#include "file/file_error.h"
#include "network/task_manager.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"

namespace QStorage {

namespace {

using FileKey = std::pair<std::string, std::string>;  // (name, suffix), byte order
using LockTable = std::map<FileKey, std::map<uint64_t, int64_t>>;

constexpr size_t kReadPiece = 65536;
// Only put on the names of new journals; IsJournalName does not look at it when old ones are
// searched for.
constexpr char kJournalSuffix[] = ".lockstorage";

// The entry name in the narrow form the traces print.
std::string NarrowName(const char16_t* name) {
  std::unique_ptr<char[]> narrow(Common::NarrowAscii(name));
  return narrow ? std::string(narrow.get()) : std::string();
}

// True when every unit of the name is below 256 and its first 36
// characters have the form of a GUID.
bool IsJournalName(const char16_t* name) {
  if (name == nullptr) return false;
  std::unique_ptr<char[]> narrow(Common::NarrowAscii(name));
  if (!narrow) return false;
  // Widening the narrowed text again and comparing it with the original exposes characters that
  // the narrowing could not represent.
  std::unique_ptr<char16_t[]> wide(Common::WidenAscii(narrow.get()));
  if (!wide || WString(wide.get()) != WString(name)) return false;
  const std::string text(narrow.get());
  return text.size() >= 36 && Common::IsGuidString(text.substr(0, 36).c_str());
}

// Returns at least one field, even for an empty line, so ProcessEntry may read fields[0]
// unchecked. Empty fields are kept: an entry with an empty suffix still splits into five.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Construction collects the locks that earlier clients recorded and did not release, then opens a
// journal of its own. From then on RecordLock and RecordUnlock append to that journal, while
// TakeStaleLocks hands out the collected locks. The entries being recorded do not enter stale_;
// they matter to a later client that reads this journal.
class FileBasedLockStorage : public LockStorage {
 public:
  explicit FileBasedLockStorage(rio_dir& dir) {
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    if (!it) {
      STORAGE_TRACE("FileBasedLockStorage", "Unable to get iterator over lock directory: %s",
                    ErrorText(dir.error).c_str());
      throw dir.error;
    }
    // One reading of the clock serves all journals, so their expiry is judged against the same
    // moment.
    const int64_t now = Network::Storage::GetTimeMs();
    // Unlocks are set aside until all journals are read, because the directory order says nothing
    // about time: a journal with an unlock may be read before the one holding its lock.
    LockTable unlocks;
    for (; !it->InError(); it->Next()) {
      const char16_t* name = it->GetName();
      if (!IsJournalName(name)) continue;
      ReadOldJournal(dir, *it, WString(name), now, unlocks);
    }
    ApplyUnlocks(unlocks);
    // Comes last, so the loop above does not meet this client's own journal.
    CreateJournal(dir);
  }

  // Releasing the first byte lets a later client take its shared lock and read the journal. A
  // failure can only be traced here, since a destructor must not throw.
  ~FileBasedLockStorage() override {
    journal_->Unlock(0, 1);
    if (journal_->InError()) {
      STORAGE_TRACE("~FileBasedLockStorage", "Unable to release exclusive lock on lock storage: %s",
                    ErrorText(journal_->error).c_str());
    }
  }

  Common::Error RecordLock(const std::string& name, const std::string& suffix,
                           uint64_t lock_id) override {
    return SaveEntry("LOCK", name, suffix, lock_id);
  }

  Common::Error RecordUnlock(const std::string& name, const std::string& suffix,
                             uint64_t lock_id) override {
    return SaveEntry("UNLOCK", name, suffix, lock_id);
  }

  // Hands out the locks of a file once: the whole entry is erased, expired locks included, and a
  // second call returns an empty list.
  std::vector<uint64_t> TakeStaleLocks(const std::string& name,
                                       const std::string& suffix) override {
    std::vector<uint64_t> ids;
    MutexHold hold(stale_mutex_);
    auto found = stale_.find(FileKey(name, suffix));
    if (found == stale_.end()) return ids;
    // Keeps locks whose age is below the expiry time. If that were 1000 and the time 5000, the
    // oldest stamp accepted would be 4001, and a lock exactly 1000 old would be dropped.
    const int64_t oldest = Network::Storage::GetTimeMs() - (kLockJournalExpiryMs - 1);
    for (const auto& [id, stamp] : found->second)
      if (stamp >= oldest) ids.push_back(id);
    stale_.erase(found);
    return ids;
  }

 private:
  // Parses, removes or skips one old journal of the directory.
  void ReadOldJournal(rio_dir& dir, i_dir::iterator& entry, const WString& name, int64_t now,
                      LockTable& unlocks) {
    const std::string printable = NarrowName(name.c_str());
    // Trouble with a single old journal is traced and the journal skipped; it does not stop the
    // storage from being created.
    std::unique_ptr<ri_file> file(dir.OpenI(&entry, false));
    if (!file) {
      STORAGE_TRACE("ReadOldJournal", "Unable to open file '%s': %s, skipping", printable.c_str(),
                    ErrorText(dir.error).c_str());
      return;
    }
    // A running client holds its journal's first byte exclusively.
    file->LockShared(0, 1, false);
    // Without the shared lock the journal may belong to a running client, whose locks are not
    // stale, so it is neither parsed nor removed.
    if (file->InError()) {
      STORAGE_TRACE("ReadOldJournal", "Unable to lock file '%s': %s, skipping", printable.c_str(),
                    ErrorText(file->error).c_str());
      return;
    }
    // The modification time is read after the lock is held, through a separate iterator limited to
    // this name.
    std::unique_ptr<i_dir::iterator> single(dir.GetIterator(name.c_str()));
    if (!single) {
      STORAGE_TRACE("ReadOldJournal", "Unable to obtain iterator for file '%s': %s, skipping",
                    printable.c_str(), ErrorText(dir.error).c_str());
      return;
    }
    // Appending renews the modification time, so with agreeing clocks a file past the limit holds
    // no lock that TakeStaleLocks would still return.
    if (single->GetModificationTime() < now - kLockJournalExpiryMs) {
      file->Unlock(0, 1);
      // The file is closed before it is removed, as some platforms refuse to delete an open file.
      file.reset();
      STORAGE_TRACE("ReadOldJournal", "Removing expired file '%s'", printable.c_str());
      dir.Remove(name.c_str());
      if (dir.InError()) {
        STORAGE_TRACE("ReadOldJournal", "Failed to remove expired file '%s': %s, skipping",
                      printable.c_str(), ErrorText(dir.error).c_str());
      }
      return;
    }
    STORAGE_TRACE("ReadOldJournal", "Parsing lock storage '%s'", printable.c_str());
    LoadStaleLocks(*file, unlocks);
    file->Unlock(0, 1);
  }

  // Reads the journal's lines in pieces; lines longer than the limit are
  // counted, reported and skipped; text after the last line feed is dropped.
  void LoadStaleLocks(i_file& file, LockTable& unlocks) {
    std::vector<char> piece(kReadPiece);
    // Outlives the single piece: a line that straddles two reads is put together here.
    std::string line;
    uint64_t overflow = 0;
    uint32_t line_number = 1;
    for (;;) {
      uint64_t count = 0;
      file.Read(piece.data(), piece.size(), count);
      if (count == 0) break;
      size_t pos = 0;
      while (pos < count) {
        const char* start = piece.data() + pos;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', count - pos));
        const size_t length = feed ? static_cast<size_t>(feed - start) : count - pos;
        // Once a part does not fit, the sum stays above the limit and the rest of the line goes to
        // overflow too. With a limit of 100 and 90 bytes held, a part of 20 makes overflow 20 and
        // a further 5 make it 25; the trace then reports 115 bytes.
        if (line.size() + overflow + length <= kLockJournalMaxLine)
          line.append(start, length);
        else
          overflow += length;
        pos += length;
        // The unfinished line waits for the next piece. If no line feed ever comes, it is not
        // processed, which matters for an append that was cut short: its lock id could lack
        // digits.
        if (!feed) break;
        ++pos;
        if (overflow != 0) {
          STORAGE_TRACE("LoadStaleLocks", "Line #%u is too long (%u bytes), skipped", line_number,
                        static_cast<unsigned>(line.size() + overflow));
        } else {
          ProcessEntry(line, unlocks);
        }
        line.clear();
        overflow = 0;
        // Skipped lines count as well, so the traced number matches the line's place in the file.
        ++line_number;
      }
    }
  }

  // Files one line under its file and lock id. "LOCK", 1700, "a", "b" and 42, joined by tabs, set
  // stale_[("a", "b")][42] to 1700. A malformed line is traced and dropped without affecting the
  // others, and fields after the fifth are ignored.
  void ProcessEntry(const std::string& line, LockTable& unlocks) {
    const std::vector<std::string> fields = SplitFields(line);
    const std::string& command = fields[0];
    if (command != "LOCK" && command != "UNLOCK") {
      STORAGE_TRACE("ProcessEntry", "Unknown entry '%s'", command.c_str());
      return;
    }
    // The traced number leaves out the command itself: a line of three fields is reported with 2
    // arguments.
    if (fields.size() < 5) {
      STORAGE_TRACE("ProcessEntry", "Wrong amount of arguments (%u) in %s command",
                    static_cast<unsigned>(fields.size() - 1), command.c_str());
      return;
    }
    uint64_t stamp = 0;
    if (!ParseU64(fields[1], stamp)) {
      STORAGE_TRACE("ProcessEntry", "Invalid timestamp '%s' in %s command", fields[1].c_str(),
                    command.c_str());
      return;
    }
    const std::string& name = fields[2];
    const std::string& suffix = fields[3];
    if (name.empty()) {
      STORAGE_TRACE("ProcessEntry", "Empty file name in %s command", command.c_str());
      return;
    }
    uint64_t lock_id = 0;
    if (!ParseU64(fields[4], lock_id)) {
      STORAGE_TRACE("ProcessEntry", "Invalid lock id '%s' in %s command", fields[4].c_str(),
                    command.c_str());
      return;
    }
    const int64_t time = static_cast<int64_t>(stamp);
    STORAGE_TRACE("ProcessEntry",
                  "Got entry: command=%s, timestamp=%lld, name='%s', suffix='%s', lockID=0x%llx",
                  command.c_str(), static_cast<long long>(time), name.c_str(), suffix.c_str(),
                  static_cast<unsigned long long>(lock_id));
    if (command == "LOCK") {
      // emplace does not overwrite, so a lock recorded twice needs the explicit maximum; its
      // expiry then counts from the latest record.
      auto [at, added] = stale_[FileKey(name, suffix)].emplace(lock_id, time);
      if (!added) at->second = std::max(at->second, time);
    } else {
      unlocks[FileKey(name, suffix)][lock_id] = time;
    }
  }

  void ApplyUnlocks(const LockTable& unlocks) {
    for (const auto& [file, ids] : unlocks) {
      auto found = stale_.find(file);
      // Can happen in normal use, for instance when the journal with the lock was skipped or had
      // expired, so it is traced and not treated as an error.
      if (found == stale_.end()) {
        STORAGE_TRACE("ApplyUnlocks",
                      "Unable to process unlock: nothing is known about file {'%s', '%s'}",
                      file.first.c_str(), file.second.c_str());
        continue;
      }
      // An unlock cancels its id whatever the two timestamps say. Erasing the last id leaves an
      // empty map under the file, for which TakeStaleLocks returns an empty list.
      for (const auto& [id, stamp] : ids) {
        if (found->second.erase(id) == 0) {
          STORAGE_TRACE("ApplyUnlocks",
                        "Unable to process unlock: nothing is known about lock 0x%llx, file "
                        "{'%s', '%s'}",
                        static_cast<unsigned long long>(id), file.first.c_str(),
                        file.second.c_str());
        }
      }
    }
  }

  void CreateJournal(rio_dir& dir) {
    Common::Guid guid{};
    if (!Common::CreateGuid(guid)) {
      STORAGE_TRACE("CreateJournal", "Unable to create GUID!");
      throw MakeFileError(kFileCreateError, OV_PLACE("CreateJournal"));
    }
    // The GUID gives each client a file of its own and has to come first, since IsJournalName
    // tests the first 36 characters.
    const std::string name = Common::GuidToString(guid) + kJournalSuffix;
    STORAGE_TRACE("CreateJournal", "Creating lock storage in file '%s'", name.c_str());
    std::unique_ptr<char16_t[]> wide(Common::WidenAscii(name.c_str()));
    journal_.reset(dir.Create(wide.get(), false, nullptr));
    if (!journal_) {
      STORAGE_TRACE("CreateJournal", "Failed to create lock storage: %s",
                    ErrorText(dir.error).c_str());
      throw dir.error;
    }
    // Marks the journal as belonging to a running client.
    journal_->LockExclusive(0, 1, true);
    // Going on without the lock would let another client take this journal for an abandoned one
    // and treat its live locks as stale.
    if (journal_->InError()) {
      STORAGE_TRACE("CreateJournal", "Unable to obtain exclusive lock on lock storage: %s",
                    ErrorText(journal_->error).c_str());
      throw journal_->error;
    }
  }

  // Appends one line and returns any failure to the caller instead of throwing it.
  Common::Error SaveEntry(const char* command, const std::string& name, const std::string& suffix,
                          uint64_t lock_id) {
    // Fields are not escaped: a name holding a field or line separator
    // would forge fields or lines of the journal, so it is not recorded.
    if (name.find_first_of("\t\n") != std::string::npos ||
        suffix.find_first_of("\t\n") != std::string::npos) {
      STORAGE_TRACE("SaveEntry", "Refusing to record %s for file {'%s', '%s'}: separator in name",
                    command, name.c_str(), suffix.c_str());
      return MakeFileError(kFileWriteError, OV_PLACE("SaveEntry"));
    }
    // Sized by the limit the reader applies: snprintf needs room for the final zero, so an
    // accepted line always stays within what LoadStaleLocks takes.
    char buffer[kLockJournalMaxLine];
    const int length =
        std::snprintf(buffer, sizeof buffer, "%s\t%lld\t%s\t%s\t%llu\n", command,
                      static_cast<long long>(Network::Storage::GetTimeMs()), name.c_str(),
                      suffix.c_str(), static_cast<unsigned long long>(lock_id));
    // A line that does not fit would be cut short, and a cut line can carry
    // a wrong lock id: it is refused instead.
    if (length < 0 || static_cast<size_t>(length) >= sizeof buffer)
      return MakeFileError(kFileWriteError, OV_PLACE("SaveEntry"));
    Common::Error result;
    {
      // Held until the error is taken, because the error state belongs to the shared journal and
      // another thread's write could change it in between.
      MutexHold hold(journal_mutex_);
      uint64_t written = 0;
      journal_->Write(buffer, static_cast<uint64_t>(length), written);
      // A short write without an error of its own is turned into one, so that the caller does not
      // believe the record is complete.
      if (!journal_->InError() && written < static_cast<uint64_t>(length))
        journal_->SetFileError(kFileDiskFull, OV_PLACE("SaveEntry"));
      result = journal_->TakeError();
    }
    if (!result.Empty()) {
      STORAGE_TRACE("SaveEntry", "Failed to store record in lock journal: %s",
                    ErrorText(result).c_str());
    }
    return result;
  }

  // The constructor fills stale_ without this mutex, as no other thread can reach the object yet.
  Mutex stale_mutex_;  // guards stale_
  LockTable stale_;
  // Separate from stale_mutex_, so a slow write does not hold up TakeStaleLocks.
  Mutex journal_mutex_;  // serialises appends to journal_
  std::unique_ptr<ro_file> journal_;
};

}  // namespace

// Takes over the directory object but needs it only while the constructor runs; the storage keeps
// just its open journal. If construction throws, the unique_ptr still frees the directory.
std::shared_ptr<LockStorage> CreateLockStorage(std::unique_ptr<rio_dir> dir) {
  if (!dir) throw MakeFileError(kFileInvalidUsage, OV_PLACE("CreateLockStorage"));
  auto storage = std::make_shared<FileBasedLockStorage>(*dir);
  dir.reset();
  return storage;
}

}  // namespace QStorage
