// TLS over an owned stream socket. The socket part holds what every role
// needs: the settings, the certificate material gathered at construction,
// OpenSSL's context and connection, reading and writing through them, peer
// verification and the serialised form. The TLS client (ssl_client.h) adds
// the handshake.
//
// The context speaks TLS 1.2 only. For a peer that still speaks only
// TLS 1.0, setting the environment variable QUANDOR_TLS_LEGACY to "1" allows
// TLS 1.0 to 1.2 at OpenSSL security level 0 on that context; the trace log
// records each use.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/wstring.h"
#include "network/stream_socket.h"
#include "network/tls/ssl_settings.h"

namespace Network {

enum class SSLRole : int16_t { Client = 0, Server = 1 };

// 0 is the SSL 3 family, which this OpenSSL no longer offers: a context for it
// cannot be made. 1 is TLS (1.2; 1.0 only under the legacy setting).
enum class SSLProtocol : int32_t { Ssl3 = 0, Tls = 1 };

// What the verification callback finds through the context's application data.
struct SSLVerifyContext {
  int32_t acceptAll = 0;  // kept for the record layout; never honoured for a failed chain
  WString text;           // handed to the check callback
  CheckCertificateCallback* callback = nullptr;
};

class SSLSocket : public virtual StreamSocket {
 public:
  // Applies the certificate policy, gathers the certificate material and
  // makes the context and connection (no handshake). Throws Common::Error.
  SSLSocket(const SSLSettings& settings, std::unique_ptr<StreamSocket> socket, SSLRole role,
            SSLProtocol protocol, SSL_SESSION* session);
  ~SSLSocket() override;

  bool SetNoDelay(bool on) override;
  bool SetKeepAlive() override;
  // True when all three buffers were written completely, in order.
  bool Send(const void* b1, size_t len1, const void* b2, size_t len2, const void* b3,
            size_t len3) override;
  // Reads b1; only when it filled and b2 is given, b2 too. 0 after a failure.
  uint64_t Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) override;
  bool Interrupt() override;
  // Frees the TLS connection and context; sends no close alert and leaves
  // the stream socket open.
  void Shutdown() override;
  // The byte form without the private key (K = 0); the stream socket hands
  // its descriptor to `out`.
  void Serialize(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out) override;
  // The byte form with the private key's bytes, for a caller that asks for them.
  void SerializeWithPrivateKey(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out);
  Socket* GetSocket() override;
  int GetKind() override;

  // The verify-peer and use-certificate flags of `policy` in `role`.
  static bool VerifiesPeer(CertificatePolicy policy, SSLRole role);
  static bool UsesCertificate(CertificatePolicy policy, SSLRole role);

 protected:
  void Init(SSLProtocol protocol, SSLRole role, bool use_certificate, bool verify_peer);
  uint64_t ReadBuffer(void* buffer, size_t length, bool noWaitAll);
  uint64_t WriteBuffer(const void* buffer, size_t length);
  void TakeCertificateMaterial(const CertificateObject& certificate);
  static int VerifyCallback(int preverify_ok, X509_STORE_CTX* store);

  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  // Owned chain certificates.
  struct X509List {
    std::vector<X509*> items;
    X509List() = default;
    X509List(const X509List&) = delete;
    X509List& operator=(const X509List&) = delete;
    ~X509List();
  };
  // Key bytes, wiped when they go.
  struct SecretBytes {
    std::vector<uint8_t> bytes;
    ~SecretBytes();
  };

  void SerializeState(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out,
                      bool with_key);

  SSLRole role_;
  CertificatePolicy policy_;
  std::shared_ptr<CheckCertificateCallback> check_callback_;
  WString certificate_path_;
  std::shared_ptr<CertificateObject> certificate_;
  CipherMode cipher_mode_;
  int32_t aes256_first_;
  SSLProtocol protocol_;
  std::unique_ptr<StreamSocket> socket_;
  SSL_SESSION* session_;  // not owned here
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // after the socket: freed before it
  std::vector<uint8_t> certificate_der_;
  SecretBytes key_bytes_;  // KeyData byte form
  X509List chain_;
  SSLVerifyContext verify_context_;
};

}  // namespace Network
