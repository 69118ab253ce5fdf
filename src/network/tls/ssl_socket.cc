// The TLS socket part: policy, certificate material, context, reading,
// writing, verification and the serialised form (see ssl_socket.h).
#include "network/tls/ssl_socket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/byte_order.h"
#include "common/error.h"
#include "common/trace.h"
#include "network/tls/certificate.h"
#include "network/tls/certificate_loader.h"
#include "network/tls/ssl_error.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/tls_codes.h"
#include "network/tls/trust_file.h"
#include "network/tls/uri.h"

namespace Network {
namespace {

constexpr uint32_t kModule = Common::kModuleNetwork;

// How often a read or write may be told to try again without any progress
// before the connection counts as broken: a blocking BIO never asks for it,
// so a run of such answers means the connection is stuck.
constexpr int kRetryLimit = 64;
// The read-ahead buffer of a connection: several full records (16 KiB of
// data plus their framing) per receive.
constexpr size_t kReadAheadBytes = 128 * 1024;

void Trace(const char* text, uint32_t code = 0) {
  Common::TraceTextNarrow(1, kModule, code, text);
}

// Traces each queued OpenSSL error (the queue is empty afterwards).
void TraceQueuedErrors() {
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  unsigned long e;
  while ((e = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    char buffer[4096];
    snprintf(buffer, sizeof buffer, "%p:%s:%s:%d:%s\n", reinterpret_cast<void*>(pthread_self()),
             text, file != nullptr ? file : "", line,
             (data != nullptr && (flags & ERR_TXT_STRING)) ? data : "");
    Common::TraceTextNarrow(1, kModule, kErrTlsOpenSsl, buffer);
  }
}

[[noreturn]] void ThrowPolicyCorrupted() {
  throw Common::Error(kErrTlsCertPolicy, "The certificate policy is corrupted.",
                      OV_PLACE("SSLSocket"));
}

bool LegacyTlsRequested() {
  const char* value = getenv("QUANDOR_TLS_LEGACY");
  return value != nullptr && strcmp(value, "1") == 0;
}

// What the serialised form of a TLS socket carries.
struct SerialParts {
  uint32_t role;
  uint8_t policy;
  uint8_t protocol;
  uint32_t cipher_mode;
  const std::vector<uint8_t>& session_der;
  const std::vector<uint8_t>& certificate_der;
  const std::vector<uint8_t>& key;  // empty unless the key was asked for
  const std::vector<uint8_t>& inner;
  const WString& certificate_path;
};

// The serialised form, field by field (integers little-endian):
//   0x01, role u32, policy u8, protocol u8, cipher mode u32,
//   session DER, certificate DER and key form, each as a u32 length and the bytes,
//   the inner socket's own form,
//   0x02, certificate path as a u32 byte count and UTF-16LE units.
template <typename Out>
void WriteSerialForm(Common::ByteAppender<Out>& put, const SerialParts& parts) {
  auto counted = [&put](const std::vector<uint8_t>& bytes) {
    put.Le32(static_cast<uint32_t>(bytes.size()));
    put.Raw(bytes.data(), bytes.size());
  };
  put.U8(0x01);
  put.Le32(parts.role);
  put.U8(parts.policy);
  put.U8(parts.protocol);
  put.Le32(parts.cipher_mode);
  counted(parts.session_der);
  counted(parts.certificate_der);
  counted(parts.key);
  put.Raw(parts.inner.data(), parts.inner.size());
  put.U8(0x02);
  put.Le32(static_cast<uint32_t>(2 * parts.certificate_path.size()));
  for (char16_t unit : parts.certificate_path) put.Le16(unit);
}

// A buffer that only counts what is appended: the form is measured by the
// same writer that fills it.
struct ByteCount {
  using value_type = uint8_t;
  size_t size = 0;
  void push_back(uint8_t) { ++size; }
  const uint8_t* end() const { return nullptr; }
  void insert(const uint8_t*, const uint8_t* first, const uint8_t* last) {
    size += static_cast<size_t>(last - first);
  }
};

void SetCertificateToSslContext(SSL_CTX* ctx, X509* certificate) {
  if (certificate == nullptr) {
    ERR_raise(ERR_LIB_SSL, ERR_R_ASN1_LIB);
    throw RaiseSslError(Common::Error(kErrTlsUseCertificate,
                                      "SSL: Failed to obtain the certificate.",
                                      OV_PLACE("SetCertificateToSslContext")));
  }
  if (SSL_CTX_use_certificate(ctx, certificate) <= 0)
    throw RaiseSslError(Common::Error(kErrTlsUseCertificate, "SSL: Failed to use the certificate.",
                                      OV_PLACE("SetCertificateToSslContext")));
}

void SetPrivateKeyToSslContext(SSL_CTX* ctx, EVP_PKEY* key) {
  if (key == nullptr) return;
  if (SSL_CTX_use_PrivateKey(ctx, key) < 1)
    throw RaiseSslError(Common::Error(kErrTlsUsePrivateKey, "SSL: Failed to use the private key.",
                                      OV_PLACE("SetPrivateKeyToSslContext")));
  if (SSL_CTX_check_private_key(ctx) == 0) {
    ERR_clear_error();
    throw Common::Error(kErrTlsKeyMismatch, "SSL: The private key does not match.",
                        OV_PLACE("SetPrivateKeyToSslContext"));
  }
}

// The trust anchors of peer verification: the system's store and the CA file
// named by QUANDOR_TLS_CA_FILE. Reading the system's bundle takes tens of
// milliseconds, so one store is loaded per value of the variable and shared
// by every context (X509_STORE locks itself). Returns a new reference.
X509_STORE* SharedTrustStore() {
  struct Cache {
    std::mutex mutex;
    X509_STORE* store = nullptr;
    std::string ca_file;
  };
  static Cache* cache = new Cache;  // kept to the end of the process
  std::string ca_file = TrustFileName();
  std::lock_guard<std::mutex> hold(cache->mutex);
  if (cache->store == nullptr || cache->ca_file != ca_file) {
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr)
      throw RaiseSslError(
          Common::Error(kErrTlsConnect, "SSL connection has failed.", OV_PLACE("Init")));
    if (X509_STORE_set_default_paths(fresh) != 1) ERR_clear_error();
    // A file that cannot be used is the user's mistake, named as such: no
    // other connection would load it either.
    if (!ca_file.empty()) {
      if (Common::Error e = LoadTrustFile(fresh, ca_file)) {
        X509_STORE_free(fresh);
        throw e;
      }
    }
    X509_STORE_free(cache->store);
    cache->store = fresh;
    cache->ca_file = ca_file;
  }
  X509_STORE_up_ref(cache->store);
  return cache->store;
}

// After an SSL_read or SSL_write that returned n <= 0: true when the call
// may be tried again (fewer than kRetryLimit retries in a row, counted in
// *idle). Otherwise traces why the transfer ends (`failedText` for a stuck
// connection or an OpenSSL error), empties OpenSSL's error queue (tracing an
// OpenSSL error's entries first when `traceQueue`) and returns false.
bool RetryAfterFailure(SSL* ssl, int n, int* idle, const char* failedText, bool traceQueue) {
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      if (++*idle < kRetryLimit) return true;
      break;
    case SSL_ERROR_SYSCALL:
      Trace("SSL Error: Premature close\n");
      ERR_clear_error();
      return false;
    case SSL_ERROR_ZERO_RETURN:
      // The peer has closed: no later transfer can make progress.
      Trace("SSL Error: Connection closed\n");
      ERR_clear_error();
      return false;
    default:
      if (!traceQueue) break;
      Trace(failedText);
      TraceQueuedErrors();
      return false;
  }
  Trace(failedText);
  ERR_clear_error();
  return false;
}

}  // namespace

SSLSocket::X509List::~X509List() {
  for (X509* c : items) X509_free(c);
}

SSLSocket::SecretBytes::~SecretBytes() {
  CleanseBytes(bytes);
}

bool SSLSocket::VerifiesPeer(CertificatePolicy policy, SSLRole role) {
  // A client always verifies the server it talks to.
  if (role == SSLRole::Client) return true;
  return policy == CertificatePolicy::Mutual || policy == CertificatePolicy::ClientOnly;
}

bool SSLSocket::UsesCertificate(CertificatePolicy policy, SSLRole role) {
  switch (policy) {
    case CertificatePolicy::Mutual:
      return true;
    case CertificatePolicy::ServerOnly:
      return role == SSLRole::Server;
    case CertificatePolicy::ClientOnly:
      return role == SSLRole::Client;
    default:
      return false;
  }
}

SSLSocket::SSLSocket(const SSLSettings& settings, std::unique_ptr<StreamSocket> socket,
                     SSLRole role, SSLProtocol protocol, SSL_SESSION* session)
    : role_(role),
      policy_(settings.policy),
      check_callback_(settings.checkCallback),
      certificate_path_(settings.certificatePath),
      certificate_(settings.certificate),
      cipher_mode_(settings.cipherMode),
      aes256_first_(settings.aes256First),
      protocol_(protocol),
      socket_(std::move(socket)),
      session_(session) {
  const bool has_source = !certificate_path_.empty() || certificate_ != nullptr;
  switch (policy_) {
    case CertificatePolicy::None:
      break;
    case CertificatePolicy::ClientOnly:
      if (has_source || role_ == SSLRole::Server)
        throw Common::Error(kErrTlsCertPolicy, "The required certificate policy is disabled.",
                            OV_PLACE("SSLSocket"));
      ThrowPolicyCorrupted();
    case CertificatePolicy::ServerOnly:
      if (role_ == SSLRole::Server && !has_source) ThrowPolicyCorrupted();
      break;
    case CertificatePolicy::Mutual:
      if (!has_source) ThrowPolicyCorrupted();
      break;
    default:
      ThrowPolicyCorrupted();
  }
  const bool use_certificate = UsesCertificate(policy_, role_);
  if (use_certificate) {
    if (certificate_ != nullptr) {
      TakeCertificateMaterial(*certificate_);
    } else if (certificate_path_.empty()) {
      throw Common::Error(kErrTlsCertPolicy, "The certificate cannot be found.",
                          OV_PLACE("SSLSocket"));
    } else {
      std::unique_ptr<CertificateObject> loaded;
      Common::Error cause;
      try {
        std::unique_ptr<Uri> uri = CreateUri(certificate_path_);
        loaded = LoadCertificateFromUri(uri.get());
      } catch (const Common::Error& e) {
        cause = e;
      }
      if (loaded == nullptr) {
        Common::Error e = Common::Error::WithParams(
            kErrTlsCertPolicy, u"The certificate cannot be found.", OV_PLACE("SSLSocket"),
            {Common::ErrorParam::Wide("path", certificate_path_)});
        if (!cause.Empty()) e.SetCause(cause);
        throw e;
      }
      TakeCertificateMaterial(*loaded);
    }
  }
  Init(protocol_, role_, use_certificate, VerifiesPeer(policy_, role_));
}

SSLSocket::~SSLSocket() {
  Shutdown();
}

void SSLSocket::TakeCertificateMaterial(const CertificateObject& certificate) {
  certificate.GetCertificate(certificate_der_, kCertificateDer);
  if (certificate.HasKey()) {
    std::unique_ptr<KeyData> key = certificate.GetPrivateKey();
    if (key) key->Serialize(key_bytes_.bytes);
  }
  std::unique_ptr<CertIterator<CertificateObject>> chain = certificate.GetChain();
  while (chain && chain->IsValid()) {
    const CertificateObject* current = chain->Current();
    if (current == nullptr) break;
    std::vector<uint8_t> der;
    current->GetCertificate(der, kCertificateDer);
    X509* decoded = DecodeX509(der.data(), der.size());
    if (decoded == nullptr)
      throw RaiseSslError(Common::Error(kErrTlsUseCertificate,
                                        "SSL: Failed to obtain the certificate.",
                                        OV_PLACE("TakeCertificateMaterial")));
    chain_.items.push_back(decoded);
    chain->Next();
  }
}

void SSLSocket::Init(SSLProtocol protocol, SSLRole role, bool use_certificate, bool verify_peer) {
  ERR_clear_error();
  const SSL_METHOD* method = nullptr;
  if (protocol == SSLProtocol::Tls)
    method = role == SSLRole::Client ? TLS_client_method() : TLS_method();
  if (method != nullptr) ctx_.reset(SSL_CTX_new(method));
  if (!ctx_) throw RaiseSslError(Common::Error(kErrTlsConnect, OV_PLACE("Init")));
  SSL_CTX* ctx = ctx_.get();

  // TLS 1.2 only: under TLS 1.3 a server's verdict on the client certificate
  // would come after the handshake, where certificate renewal cannot see it.
  int min_version = TLS1_2_VERSION;
  if (LegacyTlsRequested()) {
    min_version = TLS1_VERSION;
    SSL_CTX_set_security_level(ctx, 0);
    Common::TraceTextNarrow(2, kModule, 0,
                            "QUANDOR_TLS_LEGACY=1: TLS 1.0 allowed at security level 0");
  }
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
    throw RaiseSslError(Common::Error(kErrTlsConnect, OV_PLACE("Init")));

  if (role == SSLRole::Server) {
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  }
  // Records are read ahead: one receive takes whatever has arrived, up to
  // several records, instead of two receives (header, then body) per record.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
  if (verify_peer) {
    int mode = SSL_VERIFY_PEER;
    if (role == SSLRole::Server) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, &SSLSocket::VerifyCallback);
    SSL_CTX_set_verify_depth(ctx, 10);
    verify_context_.acceptAll = 0;
    verify_context_.callback = check_callback_.get();
    X509_STORE* store = SharedTrustStore();
    SSL_CTX_set1_cert_store(ctx, store);
    X509_STORE_free(store);
  }

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  try {
    if (!key_bytes_.bytes.empty())
      key = DecodePrivateKey(key_bytes_.bytes.data(), key_bytes_.bytes.size());
    if (!certificate_der_.empty())
      certificate = DecodeX509(certificate_der_.data(), certificate_der_.size());
    if (use_certificate && !certificate_der_.empty() && key != nullptr) {
      SetCertificateToSslContext(ctx, certificate);
      SetPrivateKeyToSslContext(ctx, key);
    }
  } catch (...) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    throw;
  }
  EVP_PKEY_free(key);
  X509_free(certificate);
  ERR_clear_error();

  ssl_.reset(SSL_new(ctx));
  if (!ssl_)
    throw RaiseSslError(
        Common::Error(kErrTlsGeneric, "Failed to create SSL connection.", OV_PLACE("Init")));
  if (verify_peer) SSL_CTX_set_app_data(ctx, &verify_context_);

  for (X509* c : chain_.items) {
    X509* copy = X509_dup(c);
    if (copy == nullptr || SSL_CTX_add_extra_chain_cert(ctx, copy) != 1) {
      X509_free(copy);
      throw RaiseSslError(Common::Error(kErrTlsUseCertificate,
                                        "SSL: Failed to use the certificate.", OV_PLACE("Init")));
    }
  }
  if (session_ != nullptr) {
    Common::TraceTextNarrow(1, kModule, 0, "Use an existing session");
    SSL_set_session(ssl_.get(), session_);
  }
}

int SSLSocket::VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  // A chain or host name that failed verification fails the handshake.
  if (preverify_ok == 0) return 0;
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return preverify_ok;
  auto* context = static_cast<SSLVerifyContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  CheckCertificateCallback* callback = context != nullptr ? context->callback : nullptr;
  try {
    if (callback == nullptr || !callback->IsActive()) return preverify_ok;
    X509* current = X509_STORE_CTX_get_current_cert(store);
    X509* copy = current != nullptr ? X509_dup(current) : nullptr;
    if (copy == nullptr) return preverify_ok;
    std::unique_ptr<CertificateObject> object =
        CreateCertificateObject(copy, nullptr, nullptr, X509_STORE_CTX_get_error(store), ssl);
    CertificateCheckInfo info;
    info.text = context->text;
    info.verifyError = -1;
    info.depth = X509_STORE_CTX_get_error_depth(store) == 0 ? 0 : -1;
    info.outcome = 1;
    return callback->Check(*object, info) ? 1 : 0;
  } catch (const Common::Error&) {
    return preverify_ok;
  } catch (...) {
    return 0;
  }
}

bool SSLSocket::SetNoDelay(bool on) {
  return socket_->SetNoDelay(on);
}
bool SSLSocket::SetKeepAlive() {
  return socket_->SetKeepAlive();
}
bool SSLSocket::Interrupt() {
  return socket_->Interrupt();
}
Socket* SSLSocket::GetSocket() {
  return socket_->GetSocket();
}
int SSLSocket::GetKind() {
  return socket_->GetKind();
}

bool SSLSocket::Send(const void* b1, size_t len1, const void* b2, size_t len2, const void* b3,
                     size_t len3) {
  const void* buffers[3] = {b1, b2, b3};
  const size_t lengths[3] = {len1, len2, len3};
  for (int i = 0; i < 3; ++i) {
    if (lengths[i] == 0) continue;
    if (buffers[i] == nullptr || WriteBuffer(buffers[i], lengths[i]) != lengths[i]) return false;
  }
  return true;
}

uint64_t SSLSocket::Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) {
  uint64_t got = ReadBuffer(b1, len1, noWaitAll);
  if (got == len1 && b2 != nullptr && len2 != 0) got += ReadBuffer(b2, len2, noWaitAll);
  return got;
}

uint64_t SSLSocket::ReadBuffer(void* buffer, size_t length, bool noWaitAll) {
  if (length == 0 || buffer == nullptr || !ssl_) return 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t total = 0;
  int idle = 0;
  while (total < length) {
    size_t chunk = length - total;
    if (chunk > static_cast<size_t>(INT_MAX)) chunk = INT_MAX;
    int n = SSL_read(ssl_.get(), bytes + total, static_cast<int>(chunk));
    if (n > 0) {
      total += static_cast<size_t>(n);
      idle = 0;
      if (noWaitAll) break;
      continue;
    }
    if (RetryAfterFailure(ssl_.get(), n, &idle, "SSL Error: SSL_read failed\n", true)) continue;
    return 0;
  }
  return total;
}

uint64_t SSLSocket::WriteBuffer(const void* buffer, size_t length) {
  if (length == 0 || !ssl_) return 0;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t total = 0;
  int idle = 0;
  while (total < length) {
    size_t chunk = length - total;
    if (chunk > static_cast<size_t>(INT_MAX)) chunk = INT_MAX;
    int n = SSL_write(ssl_.get(), bytes + total, static_cast<int>(chunk));
    if (n > 0) {
      total += static_cast<size_t>(n);
      idle = 0;
      continue;
    }
    if (RetryAfterFailure(ssl_.get(), n, &idle, "SSL Error: SSL_write failed\n", false)) continue;
    return 0;
  }
  return total;
}

void SSLSocket::Shutdown() {
  ssl_.reset();
  ctx_.reset();
}

void SSLSocket::Serialize(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out) {
  SerializeState(bytes, out, false);
}

void SSLSocket::SerializeWithPrivateKey(std::vector<uint8_t>& bytes,
                                        std::unique_ptr<SocketDescriptor>& out) {
  SerializeState(bytes, out, true);
}

void SSLSocket::SerializeState(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out,
                               bool with_key) {
  bytes.clear();
  Common::TraceTextNarrow(1, kModule, 0, "Serializing SSL socket");
  std::vector<uint8_t> inner;
  socket_->Serialize(inner, out);

  SSL_SESSION* session = ssl_ ? SSL_get1_session(ssl_.get()) : nullptr;
  int n = session != nullptr ? i2d_SSL_SESSION(session, nullptr) : 0;
  std::vector<uint8_t> session_der(n > 0 ? static_cast<size_t>(n) : 0);
  int second = 0;
  if (n > 0) {
    unsigned char* p = session_der.data();
    second = i2d_SSL_SESSION(session, &p);
  }
  SSL_SESSION_free(session);
  if (n <= 0 || second != n) {
    CleanseBytes(session_der);
    ERR_clear_error();
    throw Common::Error(kErrTlsGeneric, "Failed to serialize SSL session.", OV_PLACE("Serialize"));
  }
  const std::vector<uint8_t> none;
  const std::vector<uint8_t>& key = with_key ? key_bytes_.bytes : none;
  if (key_bytes_.bytes.empty())
    Common::TraceTextNarrow(1, kModule, 0, "Unable to get privatekey data");

  const SerialParts parts{static_cast<uint32_t>(static_cast<int32_t>(role_)),
                          static_cast<uint8_t>(static_cast<int32_t>(policy_)),
                          static_cast<uint8_t>(static_cast<int32_t>(protocol_)),
                          static_cast<uint32_t>(cipher_mode_),
                          session_der,
                          certificate_der_,
                          key,
                          inner,
                          certificate_path_};
  // Measured first and filled into a block of exactly that size: growing
  // would leave copies of the session and the key in freed memory.
  ByteCount count;
  Common::ByteAppender<ByteCount> measure(&count);
  WriteSerialForm(measure, parts);
  bytes.reserve(count.size);
  Common::ByteAppender<std::vector<uint8_t>> put(&bytes);
  WriteSerialForm(put, parts);
  CleanseBytes(session_der);
}

}  // namespace Network
