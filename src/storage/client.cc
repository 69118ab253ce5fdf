// The storage client and its factory.
#include "storage/client.h"

#include <string>
#include <utility>

#include "common/number_parse.h"
#include "file/dir.h"
#include "file/file_error.h"
#include "network/tls/certificate.h"
#include "network/tls/ssl_settings.h"
#include "storage/capability_checker.h"
#include "storage/cert_storage.h"
#include "storage/connection_manager.h"
#include "storage/dir_essence.h"
#include "storage/lock_storage.h"
#include "storage/request_manager.h"
#include "storage/storage_dir.h"

namespace QStorage {

namespace {

// The gateway's certificate is judged by the TLS client's own verification
// (trust store and host name); this callback is never consulted.
class FakeCertCheck : public Network::CheckCertificateCallback {
 public:
  bool Check(const Network::CertificateObject&, const Network::CertificateCheckInfo&) override {
    return true;
  }
  bool IsActive() override { return false; }
};

class SSLClient : public Client {
 public:
  SSLClient(std::shared_ptr<ClientInfo> info, std::shared_ptr<SettingsStorage> settings,
            std::shared_ptr<StatisticStorage> statistics, std::shared_ptr<LockStorage> locks,
            std::shared_ptr<Network::Storage::TaskManager> task_manager,
            std::shared_ptr<CapabilityChecker> checker,
            std::shared_ptr<ConnectionManager> connections)
      : info_(std::move(info)),
        settings_(std::move(settings)),
        statistics_(std::move(statistics)),
        locks_(std::move(locks)),
        task_manager_(std::move(task_manager)),
        checker_(std::move(checker)),
        connections_(std::move(connections)) {}

  Settings GetSettings() override { return settings_->Get(); }
  void SetSettings(const Settings& settings) override { settings_->Set(settings); }
  Statistics TakeStatistics() override { return statistics_->Take(); }
  uint32_t GetRetryingRequestCount() override { return statistics_->GetRetryingCount(); }

  // Each opened root has a request manager of its own; all share the
  // connection manager, the task manager and the counters.
  std::unique_ptr<rio_dir> OpenRoot() override {
    std::shared_ptr<RequestManager> requests = CreateRequestManager(
        connections_, task_manager_, MakeSettingsGetter(settings_), statistics_);
    const WString root = info_->subaccount.empty() ? WString(u"/") : u"/" + info_->subaccount;
    auto state = std::make_shared<File::DirEssence>(std::move(requests), locks_, info_,
                                                    MakeSettingsGetter(settings_), root);
    return std::make_unique<File::PosixDir>(std::move(state));
  }

  void Shutdown(const Common::Error& reason) override { connections_->Shutdown(reason); }
  void CancelRequests(const Common::Error& reason) override { connections_->CancelLent(reason); }

 private:
  std::shared_ptr<ClientInfo> info_;
  std::shared_ptr<SettingsStorage> settings_;
  std::shared_ptr<StatisticStorage> statistics_;
  std::shared_ptr<LockStorage> locks_;  // the lock journal; empty without a directory
  std::shared_ptr<Network::Storage::TaskManager> task_manager_;
  std::shared_ptr<CapabilityChecker> checker_;
  std::shared_ptr<ConnectionManager> connections_;
};

}  // namespace

Network::SSLSettings MakeTlsSettings(const std::string& address, uint32_t port,
                                     const std::string& peer_name) {
  Network::SSLSettings tls;
  tls.policy = Network::CertificatePolicy::Mutual;
  tls.checkCallback = std::make_shared<FakeCertCheck>();
  tls.cipherMode = Network::CipherMode::DheRsaAes;
  tls.aes256First = 0;
  tls.host = address + ":" + std::to_string(port);
  tls.peerName = peer_name.empty() ? address : peer_name;
  return tls;
}

std::shared_ptr<Client> Make(ServerEndpoint& endpoint, const ClientInfo& info,
                             std::unique_ptr<Client::CertificateStorage> certificates,
                             const Settings& settings, std::unique_ptr<i_dir> journal_dir,
                             std::shared_ptr<Network::Storage::TaskManager> task_manager) {
  if (!info.brand.empty()) {
    uint64_t brand = 0;
    if (!Common::WideStringToUInt64(brand, info.brand.c_str(), 10) || brand == 0 || brand > 9999)
      throw MakeFileError(kFileNotSupported, OV_PLACE("Make"));
  }
  const Network::SSLSettings tls =
      MakeTlsSettings(endpoint.address, endpoint.port, endpoint.peerName);

  auto client_info = std::make_shared<ClientInfo>(info);
  auto accessor = std::make_shared<CertStorageAccessor>(std::move(certificates));
  std::shared_ptr<LockStorage> locks;
  if (journal_dir) {
    // The journal writes files of its own in the directory.
    std::unique_ptr<rio_dir> writable(dynamic_cast<rio_dir*>(journal_dir.get()));
    if (!writable) throw MakeFileError(kFileNotSupported, OV_PLACE("Make"));
    journal_dir.release();
    locks = CreateLockStorage(std::move(writable));
  }
  if (!task_manager) task_manager = Network::Storage::CreateThreadPoolTaskManager();
  auto settings_storage = std::make_shared<SettingsStorage>(settings);
  auto statistics = std::make_shared<StatisticStorage>();
  auto checker = std::make_shared<CapabilityChecker>(std::vector<uint32_t>());
  std::shared_ptr<ConnectionManager> connections = CreateSSLConnectionManager(
      endpoint, std::move(accessor), task_manager, tls, MakeSettingsGetter(settings_storage),
      statistics, std::vector<uint32_t>(), MakeCapabilityCheck(checker));
  return std::make_shared<SSLClient>(
      std::move(client_info), std::move(settings_storage), std::move(statistics), std::move(locks),
      std::move(task_manager), std::move(checker), std::move(connections));
}

}  // namespace QStorage
