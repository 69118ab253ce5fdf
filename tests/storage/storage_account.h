// Test support for the storage directories and files against the local
// gateway simulator: an account made of the real request manager over a
// connection manager that lends a new TLS connection to the simulator for
// every request, and the account's root directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "gateway_link.h"
#include "network/task_manager.h"
#include "storage/client_settings.h"
#include "storage/connection_manager.h"
#include "storage/dir_essence.h"
#include "storage/lock_storage.h"
#include "storage/request_manager.h"
#include "storage/statistics.h"
#include "storage/storage_dir.h"
#include "support/read_to_end.h"

namespace storage_test {

// One task manager for the whole test program: request completions run on
// its workers, so it must never be released from one of them.
inline std::shared_ptr<Network::Storage::TaskManager> SharedTasks() {
  static auto* tasks = new std::shared_ptr<Network::Storage::TaskManager>(
      Network::Storage::CreateThreadPoolTaskManager());
  return *tasks;
}

// A lent connection to the simulator; any failure or shutdown keeps it
// from going back to the idle pool.
class PooledConnection : public QStorage::NetworkStream {
 public:
  explicit PooledConnection(std::shared_ptr<GatewayConnection> c) : c_(std::move(c)) {}
  void Cancel(const Common::Error& reason) override {
    broken = true;
    c_->Cancel(reason);
  }
  void Shutdown() override {
    broken = true;
    c_->Shutdown();
  }
  void SetTimeout(uint64_t ms, const Common::Error& e) override { c_->SetTimeout(ms, e); }
  void Read(void* buffer, uint64_t n) override {
    Guard([&] { c_->Read(buffer, n); });
  }
  void Write(const void* buffer, uint64_t n) override {
    Guard([&] { c_->Write(buffer, n); });
  }

  std::atomic<bool> broken{false};

 private:
  template <class F>
  void Guard(F f) {
    try {
      f();
    } catch (...) {
      broken = true;
      throw;
    }
  }
  std::shared_ptr<GatewayConnection> c_;
};

// Lends connections to the simulator and keeps the ones given back whole
// in an idle pool (one for each request kind). A refused connection is
// thrown as 0x2030004.
class SimConnections : public QStorage::ConnectionManager,
                       public std::enable_shared_from_this<SimConnections> {
 public:
  SimConnections(uint16_t port, std::string cert) : port_(port), cert_(std::move(cert)) {}

  std::shared_ptr<QStorage::NetworkStream> GetConnection(bool stream) override {
    ++lent;
    std::shared_ptr<PooledConnection> c;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto& idle = idle_[stream];
      if (!idle.empty()) {
        c = idle.back();
        idle.pop_back();
      }
    }
    if (!c) {
      std::shared_ptr<GatewayConnection> fresh = GatewayConnection::Open(port_, cert_);
      if (!fresh)
        throw Common::Error(QStorage::kErrSendFailed, "Failed to send data",
                            OV_PLACE("GetConnection"));
      ++opened;
      c = std::make_shared<PooledConnection>(std::move(fresh));
    }
    std::weak_ptr<SimConnections> self = weak_from_this();
    return std::shared_ptr<QStorage::NetworkStream>(c.get(), [self, c, stream](auto*) {
      std::shared_ptr<SimConnections> manager = self.lock();
      if (!manager || c->broken) return;
      std::lock_guard<std::mutex> hold(manager->mutex_);
      manager->idle_[stream].push_back(c);
    });
  }
  void RenewCertificate(const std::shared_ptr<QStorage::NetworkStream>&, QStorage::RenewReason,
                        const Common::Error&) override {
    throw MakeFileError(kFileNotSupported, OV_PLACE("RenewCertificate"));
  }
  void ConfirmCertificate(const std::shared_ptr<QStorage::NetworkStream>&,
                          QStorage::RenewReason) override {}
  void Shutdown(const Common::Error&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    idle_[0].clear();
    idle_[1].clear();
  }

  std::atomic<int> lent{0};
  std::atomic<int> opened{0};

 private:
  uint16_t port_;
  std::string cert_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PooledConnection>> idle_[2];
};

// Settings for tests: the product's defaults except quick retries.
inline QStorage::Settings TestSettings() {
  QStorage::Settings s;
  s.maxRetries = 2;
  s.retryDelayMs = 5;
  s.connectTimeoutMs = 20000;
  return s;
}

// An account of the simulator as one client sees it.
class Account {
 public:
  Account(uint16_t port, QStorage::ClientInfo info, QStorage::Settings settings,
          std::shared_ptr<QStorage::LockStorage> locks = nullptr, const std::string& cert = "user",
          const std::u16string& root = u"/")
      : connections(std::make_shared<SimConnections>(port, cert)),
        settings_storage(std::make_shared<QStorage::SettingsStorage>(settings)),
        info_(std::make_shared<QStorage::ClientInfo>(std::move(info))) {
    requests = QStorage::CreateRequestManager(connections, SharedTasks(),
                                              QStorage::MakeSettingsGetter(settings_storage),
                                              std::make_shared<QStorage::StatisticStorage>());
    state = std::make_shared<QStorage::File::DirEssence>(
        requests, std::move(locks), info_, QStorage::MakeSettingsGetter(settings_storage), root);
  }

  // The account's root directory.
  std::unique_ptr<QStorage::File::PosixDir> Root() const {
    return std::make_unique<QStorage::File::PosixDir>(state);
  }
  // A directory of the account, opened from the root.
  std::unique_ptr<QStorage::File::PosixDir> Dir(const char16_t* path) const {
    std::unique_ptr<QStorage::File::PosixDir> dir(Root()->OpenDir(path));
    EXPECT_TRUE(dir) << "OpenDir";
    return dir;
  }
  void SetSettings(const QStorage::Settings& s) { settings_storage->Set(s); }

  std::shared_ptr<SimConnections> connections;
  std::shared_ptr<QStorage::SettingsStorage> settings_storage;
  std::shared_ptr<QStorage::RequestManager> requests;
  std::shared_ptr<QStorage::File::DirEssence> state;

 private:
  std::shared_ptr<QStorage::ClientInfo> info_;
};

inline QStorage::ClientInfo ConsumerInfo() {
  return QStorage::ClientInfo{};
}

// Data that shows where each byte came from.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) & 0xFF);
  return s;
}

// Writes all of `data` at the end of the file; returns the stored error code.
inline Common::ErrorCode WriteAll(rio_file& file, const std::string& data) {
  file.SeekEnd(0);
  uint64_t count = 0;
  file.Write(data.data(), data.size(), count);
  if (!file.InError()) {
    EXPECT_EQ(count, data.size());
  }
  return file.error.Code();
}

// Reads the whole file from position 0 in pieces of `piece` bytes.
inline std::string ReadAll(ri_file& file, size_t piece = 100000) {
  file.Seek(0);
  return TestSupport::ReadToEnd(file, piece);
}

// Byte strings compared with a short report: sizes and the first difference.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

// The code of an error and of every cause below it.
inline std::vector<Common::ErrorCode> Chain(const Common::Error& error) {
  std::vector<Common::ErrorCode> codes;
  for (Common::Error e = error; !e.Empty(); e = e.Cause()) codes.push_back(e.Code());
  return codes;
}

}  // namespace storage_test
