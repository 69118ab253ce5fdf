// Test support for the storage client's connection and request layers: the
// storage trace switched on for the whole test program, a task manager that
// records the pauses it is asked for and runs chosen ones at once, client
// certificates of the test PKI, certificate storages that count renewals, and
// a rig of connection manager and request manager over a running gateway
// simulator.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../gateway/sim_harness.h"
#include "../network/certificate_text.h"
#include "../network/trace_capture.h"
#include "common/text_conversion.h"
#include "file/memory_file.h"
#include "network/connection_method.h"
#include "network/task_manager.h"
#include "network/tls/certificate.h"
#include "storage/capability_checker.h"
#include "storage/cert_storage.h"
#include "storage/client.h"
#include "storage/client_certificate.h"
#include "storage/client_settings.h"
#include "storage/connection_manager.h"
#include "storage/request_manager.h"
#include "storage/statistics.h"

namespace client_test {

// The storage trace's level is fixed at its first line: switch it on before
// any test runs.
inline const bool kStorageTraceOn = [] {
  setenv("QSC_TRACE_LEVEL", "debug", 1);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return true;
}();

inline std::string Hex(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", code);
  return text;
}

// The codes of an error's chain, outermost first, for messages and checks.
inline std::vector<uint32_t> Chain(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error e = error; !e.Empty(); e = e.Cause()) codes.push_back(e.Code());
  return codes;
}

inline std::string ChainText(const Common::Error& error) {
  std::string text;
  for (uint32_t code : Chain(error)) text += (text.empty() ? "" : " <- ") + Hex(code);
  return text.empty() ? "(none)" : text;
}

// Forwards to a thread-pool task manager; delayed tasks without an id set
// (request retries and connect cancellers) are recorded with their delay,
// and those whose delay `shorten` picks run at once instead.
class RecordingTaskManager : public Network::Storage::TaskManager {
 public:
  explicit RecordingTaskManager(std::function<bool(int64_t)> shorten = nullptr)
      : inner_(Network::Storage::CreateThreadPoolTaskManager()), shorten_(std::move(shorten)) {}

  void Execute(Network::Storage::Task task) override { inner_->Execute(std::move(task)); }
  uint64_t ExecuteDelayed(Network::Storage::Task task, int64_t delay_ms,
                          Network::Storage::TaskIdSet* ids) override {
    if (ids == nullptr && delay_ms > 0) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        delays_.push_back(delay_ms);
      }
      if (on_delay) on_delay(delay_ms);
      if (shorten_ && shorten_(delay_ms)) delay_ms = 0;
    }
    return inner_->ExecuteDelayed(std::move(task), delay_ms, ids);
  }
  uint64_t Cancel(const Network::Storage::TaskIdSet& ids) override { return inner_->Cancel(ids); }
  void SetThreadCount(uint64_t count) override { inner_->SetThreadCount(count); }
  void ReleaseDelayed() override {
    released = true;
    inner_->ReleaseDelayed();
  }

  // The recorded delays equal to `value`.
  size_t CountDelays(int64_t value) {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count(delays_.begin(), delays_.end(), value));
  }

  // Called with every recorded delay, before it is scheduled.
  std::function<void(int64_t)> on_delay;
  std::atomic<bool> released{false};

 private:
  std::shared_ptr<Network::Storage::TaskManager> inner_;
  std::function<bool(int64_t)> shorten_;
  std::mutex mutex_;
  std::vector<int64_t> delays_;
};

using testing_tls::MemoryFileOf;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A client certificate of the test PKI ("user", "admin", ...) with its key.
inline std::unique_ptr<Network::CertificateObject> PkiCertificate(const std::string& name) {
  auto file = MemoryFileOf(ReadText(SimTest::Pki() + "/" + name + ".bundle.pem"));
  return QStorage::LoadCertificate(*file);
}

// A certificate storage that renews by handing out the next certificate of
// its list (the last one stays), or fails while `refuse` is set.
class CountingCertificateStorage : public QStorage::Client::CertificateStorage {
 public:
  struct Counts {
    std::mutex mutex;
    std::vector<QStorage::RenewReason> renewals;
    bool refuse = false;
  };

  CountingCertificateStorage(std::vector<std::string> names, std::shared_ptr<Counts> counts)
      : names_(std::move(names)), counts_(std::move(counts)) {}

  std::unique_ptr<Network::CertificateObject> GetCertificate() override {
    return PkiCertificate(names_[std::min(index_, names_.size() - 1)]);
  }
  void Renew(QStorage::RenewReason reason) override {
    std::lock_guard<std::mutex> hold(counts_->mutex);
    counts_->renewals.push_back(reason);
    if (counts_->refuse)
      throw Common::Error(0x4000E, u"The operation is not supported.", OV_PLACE("Renew"));
    ++index_;
  }

 private:
  std::vector<std::string> names_;
  size_t index_ = 0;
  std::shared_ptr<Counts> counts_;
};

// A connection manager and a request manager over a running simulator, as
// the client facade builds them, with the parts kept for the tests to see.
struct Rig {
  explicit Rig(uint16_t port, QStorage::Settings settings = {},
               std::unique_ptr<QStorage::Client::CertificateStorage> storage = nullptr,
               std::function<bool(int64_t)> shorten = nullptr,
               const Network::SSLSettings* tls_override = nullptr)
      : tasks(std::make_shared<RecordingTaskManager>(std::move(shorten))),
        settings(std::make_shared<QStorage::SettingsStorage>(settings)),
        statistics(std::make_shared<QStorage::StatisticStorage>()),
        checker(std::make_shared<QStorage::CapabilityChecker>(std::vector<uint32_t>())) {
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    if (!storage) storage = QStorage::MakeDummyCertificateStorage(PkiCertificate("user"));
    certificates = std::make_shared<QStorage::CertStorageAccessor>(std::move(storage));
    QStorage::ServerEndpoint endpoint;
    endpoint.address = "127.0.0.1";
    endpoint.port = port;
    endpoint.connectionMethod = Network::CreateDirectConnection();
    const Network::SSLSettings tls =
        tls_override ? *tls_override : QStorage::MakeTlsSettings(endpoint.address, port);
    connections = QStorage::CreateSSLConnectionManager(
        endpoint, certificates, tasks, tls, QStorage::MakeSettingsGetter(this->settings),
        statistics, {}, QStorage::MakeCapabilityCheck(checker));
    requests = QStorage::CreateRequestManager(
        connections, tasks, QStorage::MakeSettingsGetter(this->settings), statistics);
  }

  // The error that GetConnection throws, empty when it lends one.
  Common::Error LendError(bool stream = false) {
    try {
      connections->GetConnection(stream);
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  }

  std::shared_ptr<RecordingTaskManager> tasks;
  std::shared_ptr<QStorage::SettingsStorage> settings;
  std::shared_ptr<QStorage::StatisticStorage> statistics;
  std::shared_ptr<QStorage::CapabilityChecker> checker;
  std::shared_ptr<QStorage::CertStorageAccessor> certificates;
  std::shared_ptr<QStorage::ConnectionManager> connections;
  std::shared_ptr<QStorage::RequestManager> requests;
};

// The simulator's request log lines for a method, in order ("conn=N ...").
inline std::vector<std::string> LogLines(const std::string& log, const std::string& method) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(" method=" + method + " ") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The connection number of a log line.
inline int ConnOf(const std::string& line) {
  return line.rfind("conn=", 0) == 0 ? std::atoi(line.c_str() + 5) : -1;
}

}  // namespace client_test
