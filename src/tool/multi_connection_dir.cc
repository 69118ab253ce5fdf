// The directory over several storage clients, its connections and their
// restoration.
#include "tool/multi_connection_dir.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/wstring.h"
#include "file/dir_delegate.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "network/connection_method.h"
#include "network/name_resolution.h"
#include "network/task_manager.h"
#include "network/tls/certificate.h"
#include "storage/cert_storage.h"
#include "storage/client.h"
#include "storage/server_endpoint.h"
#include "tool/cancellation.h"
#include "tool/console.h"
#include "tool/error_summary.h"
#include "tool/file_copy.h"
#include "tool/memory_dir.h"
#include "tool/online/fast_forward_file.h"
#include "tool/restorable_connection.h"
#include "tool/retriable_file.h"

namespace Tool {

namespace {

// Spreads the reading of one account over several storage clients and moves the open files of a
// broken client to a new one. The factory resolves the host, fills the shared Account, connects a
// first client and wraps it in a MultiConnectionDir. OpenI looks for a connection on which the
// name is not open, adds a connection when there is none, and hands out a RetriableFile that knows
// its connection by index. Restore swaps the client behind that index. Locks go in the order
// connection mutex, Account::clients, tasksMutex; the reverse order can deadlock.
constexpr uint32_t kResolveTimeoutMs = 20000;
constexpr uint32_t kConnectFailureLimit = 3;
constexpr Common::ErrorCode kErrCannotResolve = 0x30067;

using Backup::Online::RetriableFile;

// The output file handed out by Create: writes go through the comparing
// fast-forward file; the storage file's input side is kept for it alone.
class FastForwardOutput final : public rio_file {
 public:
  // Wrapping asks the file for its size, which can fail; that error is moved here at once, so the
  // first call through Run already stops on it.
  explicit FastForwardOutput(std::shared_ptr<rio_file> file)
      : inner_(std::make_unique<Backup::Online::FastForwardFile>(std::move(file))) {
    error = inner_->TakeError();
  }

  void Read(void* /*buffer*/, uint64_t /*size*/, uint64_t& count) override {
    count = 0;
    // An error already pending is kept, since it tells more than the refusal to read.
    if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("Read"));
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    // Set before Run, which may skip the call altogether; the caller then sees 0 bytes instead of
    // an unset count.
    count = 0;
    Run([&] { inner_->Write(data, size, count); });
  }
  void Flush() override {
    Run([&] { inner_->Flush(); });
  }
  void Truncate(int64_t size) override {
    Run([&] { inner_->Truncate(size); });
  }
  void LockExclusive(int64_t offset, int64_t length, bool wait) override {
    Run([&] { inner_->LockExclusive(offset, length, wait); });
  }
  void Unlock(int64_t offset, int64_t length) override {
    Run([&] { inner_->Unlock(offset, length); });
  }
  void IOCTL(IoctlRequest* request) override {
    Run([&] { inner_->IOCTL(request); });
  }
  void Rewind() override {
    Run([&] { inner_->Rewind(); });
  }
  int64_t Size() override {
    int64_t r = 0;
    Run([&] { r = inner_->Size(); });
    return r;
  }
  int64_t Seek(int64_t p) override {
    int64_t r = 0;
    Run([&] { r = inner_->Seek(p); });
    return r;
  }
  int64_t SeekRel(int64_t d) override {
    int64_t r = 0;
    Run([&] { r = inner_->SeekRel(d); });
    return r;
  }
  int64_t SeekEnd(int64_t d) override {
    int64_t r = 0;
    Run([&] { r = inner_->SeekEnd(d); });
    return r;
  }

 private:
  // Runs one call on the inner file and moves its error, or none, into this one. While an error is
  // pending here the call is skipped, so the assignment cannot wipe out an earlier failure.
  template <class Call>
  void Run(Call&& call) {
    if (InError()) return;
    call();
    error = inner_->TakeError();
  }
  std::unique_ptr<Backup::Online::FastForwardFile> inner_;
};

// What every directory over the same account shares.
struct Account {
  // Not empty once the factory has filled it; AddressFor takes a remainder by its size and relies
  // on that.
  std::vector<std::string> addresses;  // numeric texts, in the resolver's order
  std::string serverName;              // as the user gave it: the name the gateway must prove
  uint16_t port = 0;
  QStorage::ClientInfo identity;
  // Clients per address, at least 1. With 3 addresses and a factor of 2 a directory holds up to 6
  // connections.
  uint32_t factor = 2;
  Timings timings;
  // Serialises the making of clients and the restores of every directory
  // of the account: new clients read and write the lock-journal directory
  // they share, and a restore re-opens (re-locks) its files through one.
  mutable std::mutex clients;
  std::FILE* notices = stderr;  // one line per new try of a broken connection
  // New clients made for broken connections so far, over the whole run: a
  // gateway that breaks every read again after a good reconnection must not
  // keep the download going forever.
  mutable std::atomic<uint32_t> reconnects{0};
  // The task managers of every client made, stopped when the last directory
  // of the account goes: a client's last task may end on one of its workers
  // after the client is gone, and the program must not end while it runs.
  mutable std::mutex tasksMutex;
  mutable std::vector<std::shared_ptr<Network::Storage::TaskManager>> taskManagers;
  ~Account() {
    for (const auto& manager : taskManagers) manager->Stop();
  }
};

// A client for `address` of `account`; the gateway's certificate is checked
// against the server name the user gave, not against the address.
// The client is handed out in `made`; a cancel makes its requests in
// flight fail at once, for as long as it lives.
std::unique_ptr<rio_dir> MakeClientRoot(const Account& account, const std::string& address,
                                        const Network::CertificateObject& certificate,
                                        rio_dir* lockJournalDir,
                                        std::shared_ptr<QStorage::Client>& made) {
  QStorage::ServerEndpoint endpoint;
  endpoint.address = address;
  endpoint.port = account.port;
  endpoint.peerName = account.serverName;
  endpoint.connectionMethod = Network::CreateAttachingDirectConnection(kConnectFailureLimit);
  std::unique_ptr<i_dir> journal;
  // A handle of the client's own on the same table, so the client can own and drop it while the
  // caller's handle stays open for later clients.
  if (lockJournalDir != nullptr) journal.reset(lockJournalDir->OpenDir(u"."));
  std::shared_ptr<Network::Storage::TaskManager> tasks =
      Network::Storage::CreateThreadPoolTaskManager();
  {
    std::lock_guard<std::mutex> hold(account.tasksMutex);
    // Recorded before the client is made, so that the manager is stopped with the account even
    // when Make throws.
    account.taskManagers.push_back(tasks);
  }
  std::shared_ptr<QStorage::Client> client = QStorage::Make(
      endpoint, account.identity, QStorage::MakeDummyCertificateStorage(certificate.Clone()),
      ToolClientSettings(), std::move(journal), std::move(tasks));
  // The weak pointer keeps the registered action from holding the client alive; once the client is
  // gone, lock() yields null and a cancel does nothing here.
  OnCancel([weak = std::weak_ptr<QStorage::Client>(client)] {
    if (std::shared_ptr<QStorage::Client> live = weak.lock())
      live->CancelRequests(CanceledError(OV_PLACE("Cancel")));
  });
  made = client;
  return client->OpenRoot();
}

// One storage client: this directory's path on it and the files of it.
struct Connection {
  std::shared_ptr<QStorage::Client> client;  // kept for cancelling its requests
  // Replaced by Restore, so users copy the pointer under the mutex and do not hold on to a
  // reference.
  std::shared_ptr<rio_dir> dir;
  // Files now open here, one per name. The pointers do not own: the caller of OpenI does, and
  // FileClosed must take the entry out before the file is gone, or Restore would re-open a dead
  // object.
  std::map<WString, RetriableFile*> openFiles;
  // Storage files whose RetriableFile was closed, kept open so that the next open of the same name
  // here can take them over.
  std::map<WString, std::shared_ptr<ri_file>> parkedFiles;
  // A restore runs on the thread whose read failed; it and the opens and
  // closes of this connection's files take turns here.
  std::recursive_mutex mutex;
};

// The directory handed to the tool. Connection 0 exists from construction to destruction and
// serves whatever is not a read by OpenI; the others are added as the same name is opened several
// times at once.
class MultiConnectionDir final : public rio_dir_delegate,
                                 public Backup::Online::RestorableConnection {
 public:
  MultiConnectionDir(std::shared_ptr<const Account> account,
                     std::unique_ptr<Network::CertificateObject> certificate,
                     std::unique_ptr<rio_dir> first, std::unique_ptr<rio_dir> lockJournalDir,
                     std::shared_ptr<QStorage::Client> client)
      : account_(std::move(account)),
        certificate_(std::move(certificate)),
        lockJournalDir_(std::move(lockJournalDir)) {
    auto connection = std::make_unique<Connection>();
    connection->client = std::move(client);
    connection->dir = std::shared_ptr<rio_dir>(std::move(first));
    connections_.push_back(std::move(connection));
  }

  ~MultiConnectionDir() override {
    // Parked files were opened through the directories, so they go first, then the directories,
    // and the clients with the list after that.
    for (auto& connection : connections_) {
      connection->parkedFiles.clear();
      connection->dir.reset();
    }
    connections_.clear();
    lockJournalDir_.reset();
    certificate_.reset();
  }

  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  using rio_dir_delegate::OpenI;
  using rio_dir_delegate::OpenIO;
  using rio_dir_delegate::OpenO;
  ri_file* OpenI(const char16_t* name, bool share) override;
  ri_file* OpenI(iterator* entry, bool share) override {
    // Just the name is taken from the entry, so an open by iterator is spread over the connections
    // like an open by name.
    const char16_t* name = entry == nullptr ? nullptr : entry->GetName();
    if (name == nullptr) {
      SetFileError(kFileInvalidUsage, OV_PLACE("OpenI"));
      return nullptr;
    }
    return OpenI(name, share);
  }
  rio_dir* OpenDir(const char16_t* name) override;
  iterator* GetIterator() override {
    std::shared_ptr<rio_dir> dir = First();
    iterator* it = dir->GetIterator();
    // Moves the outcome of the call, error or none, from the connection's directory into this one,
    // where the caller looks for it. The other forwarding methods do the same.
    error = dir->TakeError();
    return it;
  }
  // The entry of one name, asked of the gateway by that name (its stamp:
  // size and last change time).
  iterator* GetIterator(const char16_t* name) override {
    std::shared_ptr<rio_dir> dir = First();
    iterator* it = dir->GetIterator(name);
    error = dir->TakeError();
    return it;
  }
  iterator* GetSelfIterator() override {
    std::shared_ptr<rio_dir> dir = First();
    iterator* it = dir->GetSelfIterator();
    error = dir->TakeError();
    return it;
  }
  ro_file* OpenO(const char16_t* name, bool share) override {
    std::shared_ptr<rio_dir> dir = First();
    ro_file* file = dir->OpenO(name, share);
    error = dir->TakeError();
    return file;
  }
  rio_file* OpenIO(const char16_t* name, bool share) override {
    std::shared_ptr<rio_dir> dir = First();
    rio_file* file = dir->OpenIO(name, share);
    error = dir->TakeError();
    return file;
  }
  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override;
  void Rename(const char16_t* old_name, const char16_t* new_name) override {
    std::shared_ptr<rio_dir> dir = First();
    dir->Rename(old_name, new_name);
    error = dir->TakeError();
  }
  void Remove(const char16_t* name) override {
    std::shared_ptr<rio_dir> dir = First();
    dir->Remove(name);
    error = dir->TakeError();
  }
  void CreateDir(const char16_t* name, const AccessRights* rights) override {
    std::shared_ptr<rio_dir> dir = First();
    dir->CreateDir(name, rights);
    error = dir->TakeError();
  }
  const char16_t* GetPath() override {
    std::shared_ptr<rio_dir> dir = First();
    const char16_t* path = dir->GetPath();
    // Copied, because the text belongs to a directory that Restore may replace. The returned
    // pointer holds until the next GetPath on this object.
    path_ = path == nullptr ? WString() : WString(path);
    return path_.c_str();
  }

  void FileClosed(const WString& name, uint64_t index, std::shared_ptr<ri_file> inner) override;
  bool Restore(uint64_t index, Common::Error& error) override;

 private:
  // Null for an index past the end, which OpenI uses to find the end of the list.
  Connection* At(uint64_t index) {
    std::lock_guard<std::mutex> hold(connectionsMutex_);
    return index < connections_.size() ? connections_[index].get() : nullptr;
  }
  // Returns a copy of the shared pointer, so a directory in use outlives a Restore that swaps it
  // on another thread. The call waits while a restore of this connection is running.
  std::shared_ptr<rio_dir> DirOf(Connection& c) {
    std::lock_guard<std::recursive_mutex> hold(c.mutex);
    return c.dir;
  }
  std::shared_ptr<rio_dir> First() { return DirOf(*At(0)); }
  // Goes round the addresses: with two of them, k = 0, 1, 2, 3 gives addresses 0, 1, 0, 1.
  const std::string& AddressFor(uint64_t k) const {
    return account_->addresses[k % account_->addresses.size()];
  }
  ri_file* OpenOnConnection(uint64_t index, const char16_t* name, bool share);

  std::shared_ptr<const Account> account_;
  std::unique_ptr<Network::CertificateObject> certificate_;
  std::unique_ptr<rio_dir> lockJournalDir_;
  std::mutex connectionsMutex_;  // guards the list itself, not the records
  // Grows at the end and is not reordered before destruction, so the index held by a RetriableFile
  // stays right. The unique_ptr keeps each record in place when the vector moves its storage, so
  // pointers from At stay good.
  std::vector<std::unique_ptr<Connection>> connections_;
  WString path_;  // the last GetPath answer
};

// Scans the connections in order and uses the first on which the name is not open. Three opens of
// one name at once thus land on connections 0, 1 and 2, while different names can share connection
// 0.
ri_file* MultiConnectionDir::OpenI(const char16_t* name, bool share) {
  if (name == nullptr) {
    SetFileError(kFileInvalidUsage, OV_PLACE("OpenI"));
    return nullptr;
  }
  const WString key(name);
  uint64_t n = 0;
  for (;; ++n) {
    Connection* c = At(n);
    if (c == nullptr) break;
    bool open = false;
    {
      // A connection under restoration holds this mutex through its pauses, so the scan waits for
      // it rather than passing it by.
      std::lock_guard<std::recursive_mutex> hold(c->mutex);
      open = c->openFiles.count(key) != 0;
    }
    if (!open) return OpenOnConnection(n, name, share);
  }
  // Here n is the length of the list as the scan found it. With 2 addresses and a factor of 2, n =
  // 4 means that all four connections have the name open, and the open is refused.
  if (n >= static_cast<uint64_t>(account_->factor) * account_->addresses.size()) {
    SetFileError(kFileDriveNotReady, OV_PLACE("OpenI"));
    return nullptr;
  }
  // Must come before the lock on `clients`: GetPath locks the mutex of connection 0, and Restore
  // takes a connection mutex first and `clients` second.
  const WString path = GetPath();
  std::unique_lock<std::mutex> building(account_->clients);
  std::unique_ptr<rio_dir> root;
  std::shared_ptr<QStorage::Client> client;
  try {
    root = MakeClientRoot(*account_, AddressFor(n), *certificate_, lockJournalDir_.get(), client);
  } catch (const Common::Error& e) {
    SetError(e);
    return nullptr;
  }
  // The new client starts at its root, so this directory's path is opened on it to make names mean
  // the same as on connection 0.
  std::unique_ptr<rio_dir> opened(root->OpenDir(path.c_str()));
  error = root->TakeError();
  // Released before OpenOnConnection, which may call Restore; that locks the same non-recursive
  // mutex and would hang on it.
  building.unlock();
  if (opened == nullptr || InError()) {
    if (!InError()) SetFileError(kFileOpenError, OV_PLACE("OpenI"));
    return nullptr;
  }
  auto connection = std::make_unique<Connection>();
  connection->client = std::move(client);
  connection->dir = std::shared_ptr<rio_dir>(std::move(opened));
  {
    std::lock_guard<std::mutex> hold(connectionsMutex_);
    // Read again under the lock, because another thread may have added a connection while this
    // client was being made.
    n = connections_.size();
    connections_.push_back(std::move(connection));
  }
  ri_file* file = OpenOnConnection(n, name, share);
  root.reset();
  return file;
}

// Opens the name on one connection and registers the file there. The index must be valid. The
// caller owns the returned file.
ri_file* MultiConnectionDir::OpenOnConnection(uint64_t index, const char16_t* name, bool share) {
  Connection& c = *At(index);
  std::lock_guard<std::recursive_mutex> hold(c.mutex);
  const WString key(name);
  std::shared_ptr<ri_file> inner;
  auto parked = c.parkedFiles.find(key);
  if (parked != c.parkedFiles.end()) {
    // A parked file is taken over without a new open at the gateway, and leaves the map so that no
    // two files share it.
    inner = std::move(parked->second);
    c.parkedFiles.erase(parked);
    if (InError()) return nullptr;
  } else {
    // Each round reads c.dir afresh, since a successful Restore has put another client's directory
    // there. The loop ends with an opened file or when Restore gives up.
    for (;;) {
      std::unique_ptr<rio_file> opened(c.dir->OpenIO(name, share));
      error = c.dir->TakeError();
      if (!InError() && opened != nullptr) {
        inner = std::shared_ptr<ri_file>(std::move(opened));
        break;
      }
      if (!InError()) SetFileError(kFileOpenError, OV_PLACE("OpenOnConnection"));
      Common::Error failure = TakeError();
      const bool restored = Restore(index, failure);
      // Restore changes `failure`: code 0 after success, which clears the error for the next
      // round, or the reason for giving up, which the caller then sees.
      error = failure;
      if (!restored) return nullptr;
    }
  }
  auto* file = new RetriableFile(std::move(inner), this, key, index, share);
  // From here on a Restore of this connection re-opens this file too.
  c.openFiles[key] = file;
  return file;
}

// Replaces the client behind one connection and re-opens its open files there, trying until all of
// it succeeds or it must give up. `failure` comes in as the reason for the restore and goes out as
// the last failure, or with code 0 on true.
bool MultiConnectionDir::Restore(uint64_t index, Common::Error& failure) {
  Connection* c = At(index);
  if (c == nullptr) return false;
  std::lock_guard<std::recursive_mutex> hold(c->mutex);
  const char16_t* raw = c->dir->GetPath();
  const WString path = raw == nullptr ? WString() : WString(raw);
  // Raised before use, so the first try goes to the address after the one the index stands for:
  // with two addresses, connection 0 tries address 1, then 0, then 1.
  uint64_t k = index;
  const uint32_t limit = account_->timings.restoreAttempts;
  for (;;) {
    // A failure that comes of a cancel (the cut of the requests in flight)
    // is the end of the run, not a broken connection to restore.
    if (CancelAsked() || failure.HasCode(kFileCanceled)) {
      failure = CanceledError(OV_PLACE("Restore"));
      return false;
    }
    // Judges the failure of the last new try as well as the first one, so a new client that fails
    // for a lasting reason ends the loop at once.
    if (!IsTransientError(failure)) return false;
    // Counts for the whole account and is not set back after a success: with a limit of 5, three
    // tries spent on one connection leave two for all the others.
    const uint32_t attempt = ++account_->reconnects;
    if (attempt > limit) return false;
    WriteText(account_->notices,
              "\nThe connection to the storage failed: " + DescribeError(failure) +
                  " Reconnecting in " + std::to_string(account_->timings.restorePauseMs / 1000) +
                  " seconds (attempt " + std::to_string(attempt) + " of " + std::to_string(limit) +
                  ").\n");
    account_->timings.sleeper->Sleep(account_->timings.restorePauseMs);
    // A cancel may have come during the pause; without this check one more client would be made
    // for a run that is ending.
    if (CancelRequested()) {
      failure = CanceledError(OV_PLACE("Restore"));
      return false;
    }
    ++k;
    // Taken after the pause, so other connections can make clients meanwhile. It is held through
    // the re-opening of the files and released at the end of each round, also by `continue`.
    std::lock_guard<std::mutex> restoring(account_->clients);
    std::unique_ptr<rio_dir> root;
    std::shared_ptr<QStorage::Client> client;
    try {
      root = MakeClientRoot(*account_, AddressFor(k), *certificate_, lockJournalDir_.get(), client);
    } catch (const Common::Error& e) {
      failure = e;
      // Back to the top, where the thrown error is checked and counted like a failed open.
      continue;
    }
    std::unique_ptr<rio_dir> opened(root->OpenDir(path.c_str()));
    failure = root->TakeError();
    if (opened == nullptr && failure.Code() == 0) {
      // A null directory without an error would otherwise pass the check for code 0 below and
      // count as success.
      failure = MakeFileError(kFileOpenError, OV_PLACE("Restore"));
    }
    if (opened != nullptr) {
      // Put in place before the files are re-opened, as Reopen works on it. If a file then fails,
      // the next round replaces it again.
      c->dir = std::shared_ptr<rio_dir>(std::move(opened));
      c->client = client;
    }
    if (failure.Code() == 0) {
      // Starts from the first file in each round, so files already moved in a failed round move
      // once more and all end up on the same client.
      for (auto& [name, file] : c->openFiles) {
        file->Reopen(*c->dir);
        failure = file->TakeError();
        if (failure.Code() != 0) break;
      }
    }
    root.reset();
    if (failure.Code() == 0) return true;
  }
}

// Takes a closed file off the list, which makes the connection free for the name again, and parks
// its storage file. A null `inner` parks nothing.
void MultiConnectionDir::FileClosed(const WString& name, uint64_t index,
                                    std::shared_ptr<ri_file> inner) {
  Connection* c = At(index);
  if (c == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(c->mutex);
  c->openFiles.erase(name);
  if (inner != nullptr) c->parkedFiles[name] = std::move(inner);
}

// The subdirectory is a MultiConnectionDir with a list of its own that begins with connection 0's
// client, so it needs no new connection. It shares the account and with it the count of
// reconnections, but its connections are counted apart from its parent's.
rio_dir* MultiConnectionDir::OpenDir(const char16_t* name) {
  std::shared_ptr<rio_dir> dir = First();
  std::unique_ptr<rio_dir> opened(dir->OpenDir(name));
  error = dir->TakeError();
  if (InError() || opened == nullptr) {
    if (!InError()) SetFileError(kFileOpenError, OV_PLACE("OpenDir"));
    return nullptr;
  }
  std::unique_ptr<rio_dir> journal;
  if (lockJournalDir_ != nullptr) journal.reset(lockJournalDir_->OpenDir(u"."));
  return new MultiConnectionDir(account_, certificate_->Clone(), std::move(opened),
                                std::move(journal), At(0)->client);
}

// Tries to open the existing file first, so that its old data can be compared and skipped. A new
// file is made just when the open says not found; another error, such as a refused open, goes to
// the caller.
rio_file* MultiConnectionDir::Create(const char16_t* name, bool share,
                                     const AccessRights* /*rights*/) {
  std::shared_ptr<rio_dir> dir = First();
  std::unique_ptr<rio_file> file(dir->OpenIO(name, share));
  error = dir->TakeError();
  if (error.Code() == kFileNotFound) {
    file.reset(dir->Create(name, share, nullptr));
    error = dir->TakeError();
  }
  if (InError() || file == nullptr) {
    if (!InError()) SetFileError(kFileCreateError, OV_PLACE("Create"));
    return nullptr;
  }
  return new FastForwardOutput(std::shared_ptr<rio_file>(std::move(file)));
}

}  // namespace

QStorage::Settings ToolClientSettings() {
  QStorage::Settings s;
  s.requestTimeoutMs = 300000;
  s.reserved1 = 5000;
  s.connectTimeoutMs = 20000;
  s.sampleTimeoutMs = 180000;
  s.poolIdleTimeMs = 180000;
  s.maxIdleConnections = 8;
  // With no retries inside the client a broken read comes back at once, so Restore can pause,
  // count the try and change the address.
  s.maxRetries = 0;
  s.retryDelayMs = 10000;
  s.reserved2 = 0;
  s.lockRefreshMs = 150000;
  s.flushPeriodMs = 1200000;
  s.appendRetryBufferBytes = 0;
  return s;
}

// Resolves once and keeps the addresses as text for all later clients. The first client is made
// before the directory exists, so an error thrown by it leaves through here with nothing handed
// out.
std::unique_ptr<rio_dir> CreateMultiConnectionDir(
    const std::string& host, int port, const QStorage::ClientInfo& identity,
    std::unique_ptr<Network::CertificateObject> certificate, int factor, const Timings& timings,
    std::FILE* notices, std::unique_ptr<rio_dir> lockJournalDir) {
  Network::AddressList resolved;
  if (!Network::ResolveWithTimeout(resolved, kResolveTimeoutMs, host.c_str(),
                                   static_cast<uint32_t>(port))) {
    throw Common::Error(kErrCannotResolve, ("Failed to resolve hostname " + host).c_str(),
                        OV_PLACE("ServerIPs"));
  }
  auto account = std::make_shared<Account>();
  for (const auto& address : resolved) {
    char text[64] = {};
    if (Network::AddressToString(address, text, sizeof text, false)) {
      account->addresses.emplace_back(text);
    }
  }
  // An address that cannot be written as text is left out above, so the list can be empty even
  // though the name was resolved.
  if (account->addresses.empty()) {
    throw Common::Error(kErrCannotResolve, ("Failed to resolve hostname " + host).c_str(),
                        OV_PLACE("ServerIPs"));
  }
  account->serverName = host;
  account->port = static_cast<uint16_t>(port);
  account->identity = identity;
  // Anything below 1, such as 0 or -3, becomes 1, so that at least one connection per address is
  // allowed.
  account->factor = factor < 1 ? 1u : static_cast<uint32_t>(factor);
  account->timings = timings;
  account->notices = notices;
  std::unique_ptr<rio_dir> journal =
      lockJournalDir != nullptr ? std::move(lockJournalDir) : CreateMemoryDir();
  std::shared_ptr<QStorage::Client> client;
  // The client gets its own handle on the journal table; `journal` itself goes to the directory
  // below for use by later clients. No lock is needed, as nobody else knows the account yet.
  std::unique_ptr<rio_dir> first =
      MakeClientRoot(*account, account->addresses[0], *certificate, journal.get(), client);
  return std::make_unique<MultiConnectionDir>(std::move(account), std::move(certificate),
                                              std::move(first), std::move(journal),
                                              std::move(client));
}

}  // namespace Tool
