// The TLS client's handshake (see ssl_client.h).
#include "network/tls/ssl_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "common/error.h"
#include "common/trace.h"
#include "network/tls/ssl_error.h"
#include "network/tls/ssl_socket.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/tls_codes.h"

namespace Network {
namespace {

// Runs the client side of a TLS handshake over a connected stream socket. CreateSSLClient builds
// an SSLClientImpl: its SSLSocket base prepares the context and connection object, then the
// constructor calls Connect, so a constructor that returns means a completed handshake. Connect
// attaches the socket and sets ciphers, Server Name Indication and the expected peer name before
// SSL_connect, and throws on failure. Reconnect takes the same path with fresh OpenSSL objects.
// IsPeerVerificationFailure later recognises a rejected certificate by the parameter that Connect
// put in the error.
constexpr uint32_t kModule = Common::kModuleNetwork;

// Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton takes neither
// brackets nor a port, so "::1" passes and "[::1]:443" does not.
bool IsAddressLiteral(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The cipher list of a mode; empty for the default list. Suites without
// authentication or encryption are always taken out.
std::string CipherList(CipherMode mode, bool aes256_first) {
  const char* list = nullptr;
  switch (mode) {
    case CipherMode::AnonymousDH:
      list = aes256_first ? "ADH-AES256-SHA:ADH-AES128-SHA" : "ADH-AES128-SHA:ADH-AES256-SHA";
      break;
    case CipherMode::AesNoAnonymous:
      // The closing ALL appends the remaining suites behind the preferred ones, so a server
      // without AES can still agree on something.
      list = aes256_first ? "AES256:AES128:!ADH:ALL" : "AES128:AES256:!ADH:ALL";
      break;
    case CipherMode::DheRsaAes:
      list = aes256_first ? "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ALL"
                          : "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:ALL";
      break;
    default:
      return {};
  }
  // A "!" term removes suites for good wherever it stands, so it also overrules ALL. For
  // AnonymousDH it leaves no suite, and SSL_set_cipher_list then fails.
  return std::string(list) + ":!aNULL:!eNULL";
}

Common::Error SetCipherList(SSL* ssl, CipherMode mode, bool aes256_first) {
  std::string list = CipherList(mode, aes256_first);
  if (list.empty()) return Common::Error();
  if (SSL_set_cipher_list(ssl, list.c_str()) != 1)
    return RaiseSslError(Common::Error(kErrTlsConnect,
                                       "Failed to set the list of SSL encryption algorithms.",
                                       OV_PLACE("SetCipherList")));
  return Common::Error();
}

class SSLClientImpl : public SSLClient, public SSLSocket {
 public:
  SSLClientImpl(const SSLSettings& settings, std::unique_ptr<StreamSocket> socket,
                SSLProtocol protocol)
      : SSLSocket(settings, std::move(socket), SSLRole::Client, protocol, nullptr),
        host_(settings.host),
        peer_name_(settings.peerName.empty() ? HostOfServerName(settings.host)
                                             : settings.peerName) {
    // Runs in the body because it needs host_ and peer_name_, which are initialised after the base
    // class.
    Connect();
  }

  ~SSLClientImpl() override {
    if (owned_session_ != nullptr) SSL_SESSION_free(owned_session_);
  }

  void Reconnect() override {
    Shutdown();
    // Connect needs a new ctx_ and ssl_, since Shutdown has released both. Init rebuilds them from
    // the certificate and key bytes the base still holds.
    Init(protocol_, role_, UsesCertificate(policy_, role_), VerifiesPeer(policy_, role_));
    Connect();
  }

  static int ServerNameCallback(SSL* ssl, int* alert, void* arg) {
    // OpenSSL calls this from C code, which an exception must not cross; it becomes a fatal alert
    // instead.
    try {
      return static_cast<SSLClientImpl*>(arg)->CheckServerName(ssl, alert);
    } catch (...) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
  }

 private:
  void Connect();
  int CheckServerName(SSL* ssl, int* alert);
  void LogConnection();

  std::string host_;
  std::string peer_name_;  // the name the server's certificate must carry
  SSL_SESSION* owned_session_ = nullptr;
};

void SSLClientImpl::Connect() {
  SSL* ssl = ssl_.get();
  BIO* bio = CreateSocketBio(socket_.get());
  if (bio == nullptr) {
    // Queues an entry so that RaiseSslError has at least one cause to attach.
    ERR_raise(ERR_LIB_SSL, ERR_R_BUF_LIB);
    throw RaiseSslError(Common::Error(kErrTlsGeneric, "SSL: Failed to set the stream socket.",
                                      OV_PLACE("Connect")));
  }
  // The connection object takes over the BIO. Passing the same one for reading and writing uses up
  // a single reference, so it must not be freed here.
  SSL_set_bio(ssl, bio, bio);

  Common::Error cipher_error = SetCipherList(ssl, cipher_mode_, aes256_first_ != 0);
  if (!cipher_error.Empty())
    throw Common::Error(kErrTlsConnect, "SSL Connect: Failed to set the cipher list.",
                        OV_PLACE("Connect"))
        .SetCause(cipher_error);

  if (!host_.empty()) {
    SSL_CTX* ctx = ctx_.get();
    // The callback and its argument belong to the context, so they are registered again for each
    // context that Init creates.
    SSL_CTX_set_tlsext_servername_callback(ctx, &SSLClientImpl::ServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    // host_ is sent as given, including a port if it has one; only peer_name_ is reduced to the
    // host part.
    if (SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      ERR_clear_error();
      throw Common::Error(kErrTlsConnect, "SSL connection has failed.", OV_PLACE("Connect"));
    }
  }
  if (!peer_name_.empty()) {
    // Set on every new connection object, so a reconnection checks it too.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill the whole label: "*.example.com" can still match, "w*.example.com"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses and DNS names are compared with different entries of the certificate, so an
    // address has to be set through the IP call. The length 0 lets OpenSSL measure the name
    // itself.
    int set = IsAddressLiteral(peer_name_)
                  ? X509_VERIFY_PARAM_set1_ip_asc(param, peer_name_.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, peer_name_.c_str(), 0);
    if (set != 1)
      throw RaiseSslError(
          Common::Error(kErrTlsConnect, "SSL connection has failed.", OV_PLACE("Connect")));
  }

  // RaiseSslError takes everything in the thread's queue, so entries left by earlier calls would
  // appear as causes of this failure.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    Common::Error e(kErrTlsConnect, "SSL connection has failed.", OV_PLACE("Connect"));
    // Stays X509_V_OK when the handshake broke for another reason, such as a closed connection;
    // the plain error is then kept.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      // Name the verification failure: OpenSSL's queue says only that it failed.
      e = Common::Error::WithParams(
          kErrTlsConnect, u"SSL connection has failed.", OV_PLACE("Connect"),
          {Common::ErrorParam::Number("verifyResult", static_cast<uint64_t>(verify)),
           Common::ErrorParam::Narrow("verifyText", X509_verify_cert_error_string(verify))});
    }
    throw RaiseSslError(e);
  }
  LogConnection();
}

int SSLClientImpl::CheckServerName(SSL* ssl, int* alert) {
  if (host_.empty()) return SSL_TLSEXT_ERR_OK;
  if (SSL_get_servername_type(ssl) != TLSEXT_NAMETYPE_host_name) {
    Common::TraceTextNarrow(4, kModule, kErrTlsConnect,
                            "Servername type other than TLSEXT_NAMETYPE_host_name");
    *alert = SSL_AD_UNSUPPORTED_EXTENSION;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Passes when there is no name, when the session was resumed, or when the name equals host_ byte
  // for byte, letter case included.
  if (name == nullptr || SSL_session_reused(ssl) || host_ == name) return SSL_TLSEXT_ERR_OK;
  std::string text = "Requested SNI " + host_ + ", but the server has replaced it with " + name;
  Common::TraceTextNarrow(1, kModule, kErrTlsConnect, text.c_str());
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void SSLClientImpl::LogConnection() {
  char buffer[256];
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    snprintf(buffer, sizeof buffer, "Verify result for certificate is %ld.", verify);
    Common::TraceTextNarrow(1, kModule, kErrTlsVerifyTrace, buffer);
  }
  const char* cipher = SSL_get_cipher_name(ssl_.get());
  snprintf(buffer, sizeof buffer, "SSL connection using %s", cipher != nullptr ? cipher : "(NONE)");
  Common::TraceTextNarrow(1, kModule, 0, buffer);
}

}  // namespace

// Cuts off a port only when the rest can be a host: "gw:443" gives "gw", while "gw", "gw:" and
// "gw:abc" come back whole.
std::string HostOfServerName(const std::string& text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // In "[::1]:443" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Whatever follows the bracket is dropped.
    if (close != std::string::npos) return text.substr(1, close - 1);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return text;
  for (size_t i = colon + 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return text;
  // For "fe80::1" this yields "fe80:", which is no address, so the whole text is returned below.
  // ":443" leaves an empty host and is also returned whole.
  std::string host = text.substr(0, colon);
  // "::1:443" is an address and its port; "fe80::1" an address alone.
  if (host.empty() || (host.find(':') != std::string::npos && !IsAddressLiteral(host))) return text;
  return host;
}

bool IsPeerVerificationFailure(const Common::Error& error) {
  // Walks the whole cause chain, so the record is found even after callers wrap the error. Connect
  // adds verifyResult only when it differs from X509_V_OK, which is 0.
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause) {
    if (r->code == kErrTlsConnect && r->NumberParam("verifyResult") != 0) return true;
  }
  return false;
}

std::unique_ptr<SSLClient> CreateSSLClient(const SSLSettings& settings,
                                           std::unique_ptr<StreamSocket> socket) {
  InitSslLibrary();
  return std::make_unique<SSLClientImpl>(settings, std::move(socket), SSLProtocol::Tls);
}

}  // namespace Network
