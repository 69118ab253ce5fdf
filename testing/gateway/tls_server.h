// The TLS side of the gateway simulator: a server context that requires a
// client certificate from the test CA, a listening TCP socket and one
// accepted connection with exact reads and whole writes.
//
// The verify callback can be told to fail the client certificate as expired,
// revoked, from an unknown CA or refused outright, so that the TLS library
// sends the matching alert, as a real gateway does when it rejects a
// certificate.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace GatewaySim {

// How the verify callback treats a client certificate that verified fine.
enum class RejectMode { kNone, kExpired, kRevoked, kUnknownCa, kBadCertificate };

// Parses "expired", "revoked", "unknown-ca" or "bad-certificate".
bool RejectModeFromName(const std::string& name, RejectMode* mode);

struct TlsConfig {
  std::string cert_file;  // server certificate (PEM)
  std::string key_file;   // its key (unencrypted PEM)
  std::string ca_file;    // CA that client certificates must chain to
  int max_version = TLS1_2_VERSION;
};

class TlsContext {
 public:
  // Builds the server context; on failure returns null and the reason.
  static std::unique_ptr<TlsContext> Create(const TlsConfig& config, std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A listening TCP socket on a loopback (or given) address.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (port 0 picks a free one) and listens.
  bool Open(const std::string& host, uint16_t port, std::string* error);
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // The address as printed in the ready line: "127.0.0.1" or "[::1]".
  const std::string& printable_host() const { return printable_host_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string printable_host_;
};

// One accepted connection. Used by one thread; Interrupt may come from
// another to unblock it at shutdown.
class Connection {
 public:
  // Takes the accepted socket.
  Connection(int fd, uint64_t number);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the server side of the TLS handshake. With a reject mode the
  // client certificate is refused with that reason even when it verified.
  bool Accept(SSL_CTX* ctx, RejectMode reject, std::string* error);

  // Reads exactly n bytes; false at end of stream or on an error.
  bool ReadExact(void* buffer, size_t n);
  // Writes all n bytes; false on an error.
  bool WriteAll(const void* data, size_t n);
  // Ends the connection: a close notification, then the socket is shut down.
  // Reads and writes fail afterwards.
  void Close();
  // Shuts the socket down so that a blocked read or write returns.
  void Interrupt();

  uint64_t number() const { return number_; }
  // Server name indication sent by the client ("" when none).
  const std::string& sni() const { return sni_; }
  // Client certificate subject in the one-line form (/O=.../CN=...).
  const std::string& subject() const { return subject_; }
  // Why certificate verification failed, when it did.
  const std::string& verify_failure() const { return verify_failure_; }

  // The context's certificate check; finds its connection through the
  // session's extra data.
  static int VerifyCallback(int preverify_ok, X509_STORE_CTX* store);

 private:
  int fd_;
  uint64_t number_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  RejectMode reject_ = RejectMode::kNone;
  std::string sni_;
  std::string subject_;
  std::string verify_failure_;
};

// The pending TLS library errors as one line (and clears them).
std::string TakeTlsErrors();

}  // namespace GatewaySim
