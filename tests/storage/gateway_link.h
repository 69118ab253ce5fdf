// Test support for round trips against the local gateway simulator: a
// connection of the storage protocol over the program's TLS client, and the
// exchange of one request on it (send, reply header, invoke-id check, reply
// body), as the request manager performs it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "../gateway/sim_harness.h"
#include "../network/certificate_text.h"
#include "common/text_conversion.h"
#include "file/memory_file.h"
#include "network/connection_method.h"
#include "network/tls/certificate_loader.h"
#include "network/tls/ssl_client.h"
#include "storage/network_stream.h"
#include "storage/protocol_error.h"
#include "storage/request.h"
#include "storage/serialize.h"

namespace storage_test {

// A client certificate of the test PKI with its key ("user", "admin", ...).
inline std::shared_ptr<Network::CertificateObject> LoadClientCertificate(const std::string& name) {
  std::ifstream in(SimTest::Pki() + "/" + name + ".bundle.pem", std::ios::binary);
  return testing_tls::CertificateFromPem(std::string((std::istreambuf_iterator<char>(in)), {}));
}

// The protocol's view of one TLS connection to the simulator. Time-outs are
// not armed here (the simulator answers at once); they are recorded only.
class GatewayConnection : public QStorage::NetworkStream {
 public:
  // Connects with the named client certificate; null on failure.
  static std::shared_ptr<GatewayConnection> Open(uint16_t port, const std::string& cert = "user") {
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    std::unique_ptr<Network::StreamSocket> socket;
    Common::Error e =
        Network::CreateDirectConnection()->ConnectTo("127.0.0.1", port, 20000, socket);
    if (e) {
      ADD_FAILURE() << "connect: " << Common::ToUtf8(e.Text());
      return nullptr;
    }
    Network::SSLSettings settings;
    settings.policy = Network::CertificatePolicy::Mutual;
    settings.certificate = LoadClientCertificate(cert);
    settings.cipherMode = Network::CipherMode::DheRsaAes;
    settings.host = "localhost:" + std::to_string(port);
    try {
      auto connection = std::make_shared<GatewayConnection>();
      connection->tls_ = Network::CreateSSLClient(settings, std::move(socket));
      return connection;
    } catch (const Common::Error& error) {
      ADD_FAILURE() << "TLS: " << Common::ToUtf8(error.Text());
      return nullptr;
    }
  }

  void Cancel(const Common::Error&) override { tls_->Interrupt(); }
  void Shutdown() override {
    shut_down = true;
    tls_->Shutdown();
  }
  void SetTimeout(uint64_t ms, const Common::Error&) override { last_timeout_ms = ms; }
  void Read(void* buffer, uint64_t n) override {
    if (shut_down) throw Closed();
    if (n > 0 && tls_->Receive(buffer, n, nullptr, 0, false) != n)
      throw Common::Error(QStorage::kErrEndOfStream, "Unexpected end of stream", OV_PLACE("Read"));
  }
  void Write(const void* buffer, uint64_t n) override {
    if (shut_down) throw Closed();
    if (!tls_->Send(buffer, n))
      throw Common::Error(QStorage::kErrSendFailed, "Failed to send data", OV_PLACE("Write"));
  }

  bool shut_down = false;
  uint64_t last_timeout_ms = 0;

 private:
  static Common::Error Closed() {
    return Common::Error(QStorage::kErrSocketClosed, "Socket already closed", OV_PLACE("Read"));
  }
  std::unique_ptr<Network::SSLClient> tls_;
};

// One exchange: the reply status (converted) is returned, transport and
// reply errors are thrown; a short reply echoing another invoke id closes
// the connection and throws 0x2030002 "Unexpected invoke id".
inline Common::Error Exchange(const std::shared_ptr<QStorage::NetworkStream>& connection,
                              QStorage::Request& request) {
  request.Send(connection);
  Common::Error status;
  if (request.IsStream()) {
    QStorage::ReadStreamReplyHeader(*connection, status);
  } else {
    uint64_t id = 0;
    QStorage::ReadShortReplyHeader(*connection, status, id);
    if (id != static_cast<QStorage::ShortRequest&>(request).GetInvokeId()) {
      connection->Shutdown();
      throw Common::Error(QStorage::kErrProtocolViolation, "Unexpected invoke id",
                          OV_PLACE("Exchange"));
    }
  }
  if (status.Empty()) request.ProcessReply(connection);
  return status;
}

}  // namespace storage_test
