// TLS server context, listening socket and connections of the simulator.
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace GatewaySim {

namespace {

int ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

std::string TakeTlsErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no TLS library error" : text;
}

bool RejectModeFromName(const std::string& name, RejectMode* mode) {
  if (name == "expired") {
    *mode = RejectMode::kExpired;
  } else if (name == "revoked") {
    *mode = RejectMode::kRevoked;
  } else if (name == "unknown-ca") {
    *mode = RejectMode::kUnknownCa;
  } else if (name == "bad-certificate") {
    *mode = RejectMode::kBadCertificate;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<TlsContext> TlsContext::Create(const TlsConfig& config, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = "cannot make the TLS context: " + TakeTlsErrors();
    return nullptr;
  }
  std::unique_ptr<TlsContext> result(new TlsContext(ctx));
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, config.max_version)) {
    *error = "cannot set the TLS versions: " + TakeTlsErrors();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, config.cert_file.c_str()) != 1) {
    *error = "cannot load the certificate " + config.cert_file + ": " + TakeTlsErrors();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = "cannot load the key " + config.key_file + ": " + TakeTlsErrors();
    return nullptr;
  }
  if (SSL_CTX_load_verify_locations(ctx, config.ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load the CA " + config.ca_file + ": " + TakeTlsErrors();
    return nullptr;
  }
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.ca_file.c_str());
  if (names) SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     &Connection::VerifyCallback);
  // Each connection is one client session; nothing to resume.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return result;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

bool Listener::Open(const std::string& host, uint16_t port, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    printable_host_ = host;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    printable_host_ = "[" + host + "]";
  } else {
    *error = "not a numeric address: " + host;
    return false;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    *error = "bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  if (::listen(fd_, 64) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return true;
}

Connection::Connection(int fd, uint64_t number) : fd_(fd), number_(number) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

int Connection::VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<Connection*>(SSL_get_ex_data(ssl, ConnectionIndex())) : nullptr;
  if (!self) return preverify_ok;
  if (!preverify_ok) {
    self->verify_failure_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return 0;
  }
  if (self->reject_ == RejectMode::kNone || X509_STORE_CTX_get_error_depth(store) != 0) {
    return 1;
  }
  // The TLS library turns these verification results into the alerts
  // certificate_expired, certificate_revoked, unknown_ca and
  // bad_certificate.
  int code = X509_V_ERR_CERT_HAS_EXPIRED;
  if (self->reject_ == RejectMode::kRevoked) code = X509_V_ERR_CERT_REVOKED;
  if (self->reject_ == RejectMode::kUnknownCa) code = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
  if (self->reject_ == RejectMode::kBadCertificate) code = X509_V_ERR_CERT_REJECTED;
  X509_STORE_CTX_set_error(store, code);
  self->verify_failure_ =
      std::string("rejected on request: ") + X509_verify_cert_error_string(code);
  return 0;
}

bool Connection::Accept(SSL_CTX* ctx, RejectMode reject, std::string* error) {
  reject_ = reject;
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    *error = "cannot make the TLS session: " + TakeTlsErrors();
    return false;
  }
  SSL_set_ex_data(ssl_, ConnectionIndex(), this);
  ERR_clear_error();
  if (SSL_accept(ssl_) != 1) {
    *error = "TLS handshake failed: " + TakeTlsErrors();
    if (!verify_failure_.empty()) *error += " (certificate: " + verify_failure_ + ")";
    return false;
  }
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  if (name) sni_ = name;
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (peer) {
    char line[256];
    if (X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line)) subject_ = line;
    X509_free(peer);
  }
  return true;
}

bool Connection::ReadExact(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    if (closed_ || !ssl_) return false;
    size_t got = 0;
    if (SSL_read_ex(ssl_, p, n, &got) != 1) {
      ERR_clear_error();
      return false;
    }
    p += got;
    n -= got;
  }
  return true;
}

bool Connection::WriteAll(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (closed_ || !ssl_) return false;
    size_t sent = 0;
    if (SSL_write_ex(ssl_, p, n, &sent) != 1) {
      ERR_clear_error();
      return false;
    }
    p += sent;
    n -= sent;
  }
  return true;
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  if (ssl_) {
    // Sends the close notification; the peer's reply is not waited for.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Interrupt() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace GatewaySim
