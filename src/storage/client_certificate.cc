// Loading the client certificate and reading the client's identity from it.
#include "storage/client_certificate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/number_parse.h"
#include "file/file.h"
#include "file/file_error.h"
#include "network/tls/certificate.h"
#include "network/tls/key_data.h"
#include "network/tls/ssl_error.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/tls_codes.h"
#include "storage/storage_trace.h"

namespace QStorage {
namespace {

// Frees OpenSSL objects on every way out.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

[[noreturn]] void RaiseLoadError(Common::ErrorCode code, const Common::ErrorPlace& place) {
  throw Network::RaiseSslError(Common::Error(code, place));
}

// As above, with the text a user reads; OpenSSL's reason for the newest
// failure follows it in brackets.
[[noreturn]] void RaiseLoadError(Common::ErrorCode code, const std::string& text,
                                 const Common::ErrorPlace& place) {
  std::string message = text;
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  if (reason != nullptr) message += std::string(" (") + reason + ")";
  throw Network::RaiseSslError(Common::Error(code, (message + ".").c_str(), place));
}

// The DER form of the certificate or key; fewer than one byte fails.
template <class T, class Encode>
std::vector<uint8_t> Der(T* object, Encode encode, Common::ErrorCode code) {
  int length = encode(object, nullptr);
  if (length < 1) RaiseLoadError(code, OV_PLACE("LoadCertificate"));
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  if (encode(object, &p) != length) {
    Network::CleanseBytes(der);
    RaiseLoadError(code, OV_PLACE("LoadCertificate"));
  }
  return der;
}

// Each 16-bit unit narrowed to its low 8 bits, for the trace.
std::string TraceNarrow(const WString& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

// True when the PEM text holds a private key in encrypted form (PKCS#8
// "ENCRYPTED PRIVATE KEY", or a traditional key with "Proc-Type: 4,ENCRYPTED").
bool HoldsEncryptedKey(ri_file& file) {
  constexpr uint64_t kMostRead = 1 << 20;  // far more than any key text
  std::string text(kMostRead, '\0');
  file.Seek(0);
  uint64_t count = 0;
  file.Read(text.data(), kMostRead, count);
  text.resize(count);
  const bool encrypted =
      !file.InError() && (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                          text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos);
  file.TakeError();
  OPENSSL_cleanse(text.data(), text.size());
  return encrypted;
}

[[noreturn]] void NotSupported(const Common::ErrorPlace& place) {
  throw MakeFileError(kFileNotSupported, place);
}

}  // namespace

std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file& file) {
  Network::InitSslLibrary();
  ERR_clear_error();
  std::shared_ptr<BIO> bio = Network::CreateRiFileBio(file);
  if (!bio) throw Common::Error(Network::kErrTlsFileBio, OV_PLACE("LoadCertificate"));
  std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, Network::RefusePassPhrase, nullptr));
  if (!certificate) {
    RaiseLoadError(Network::kErrTlsFileBio,
                   "No client certificate could be read from the standard input",
                   OV_PLACE("LoadCertificate"));
  }
  // Certificate and key may come in either order.
  file.Seek(0);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, Network::RefusePassPhrase, nullptr));
  if (!key) {
    if (HoldsEncryptedKey(file)) {
      RaiseLoadError(Network::kErrTlsNoPrivateKey,
                     "The private key is encrypted; the tool asks for no pass phrase, so give it "
                     "the key without one",
                     OV_PLACE("LoadCertificate"));
    }
    RaiseLoadError(Network::kErrTlsNoPrivateKey,
                   "No private key could be read from the standard input",
                   OV_PLACE("LoadCertificate"));
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    RaiseLoadError(Network::kErrTlsFileBio,
                   "The private key does not belong to the client certificate",
                   OV_PLACE("LoadCertificate"));
  }
  std::vector<uint8_t> certificate_der = Der(certificate.get(), i2d_X509, Network::kErrTlsFileBio);
  std::vector<uint8_t> key_der = Der(
      key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); },
      Network::kErrTlsNoPrivateKey);
  std::unique_ptr<Network::KeyData> key_data;
  try {
    key_data =
        Network::CreateKeyData(key_der, Network::EVP2KeyType(EVP_PKEY_get_base_id(key.get())));
  } catch (...) {
    Network::CleanseBytes(key_der);
    throw;
  }
  Network::CleanseBytes(key_der);
  if (!key_data) RaiseLoadError(Network::kErrTlsNoPrivateKey, OV_PLACE("LoadCertificate"));
  return Network::CreateCertificateFromDer(certificate_der, *key_data);
}

WString SubjectField(const WString& subject, const WString& key) {
  const size_t at = subject.find(key + u"=");
  if (at == WString::npos) return WString();
  const size_t start = at + key.size() + 1;
  size_t end = subject.find(u',', start);
  if (end == WString::npos) end = subject.find(u'/', start);
  if (end == WString::npos) end = subject.size();
  return subject.substr(start, end - start);
}

ClientInfo ParseCert(const Network::CertificateObject& certificate) {
  const WString subject = certificate.GetSubject();
  WString common_name = SubjectField(subject, u"CN");
  if (common_name.empty()) common_name = SubjectField(subject, u"commonName");
  const WString unstructured_name = SubjectField(subject, u"unstructuredName");
  const WString unstructured_address = SubjectField(subject, u"unstructuredAddress");
  WString email = SubjectField(subject, u"Email");
  if (email.empty()) email = SubjectField(subject, u"emailAddress");

  STORAGE_TRACE("ParseCert", "Subject = '%s'", TraceNarrow(subject).c_str());
  STORAGE_TRACE("ParseCert", "CommonName = '%s'", TraceNarrow(common_name).c_str());
  STORAGE_TRACE("ParseCert", "UnstructuredName = '%s'", TraceNarrow(unstructured_name).c_str());
  STORAGE_TRACE("ParseCert", "UnstructuredAddress = '%s'",
                TraceNarrow(unstructured_address).c_str());
  STORAGE_TRACE("ParseCert", "Email = '%s'", TraceNarrow(email).c_str());

  if (common_name.empty()) NotSupported(OV_PLACE("ExtractInfoFromCert"));

  ClientInfo info;
  info.email = email;
  info.admin = common_name == u"Web access client";
  if (!unstructured_name.empty()) {
    if (!info.admin) {
      info.user = common_name;
      info.subaccount = unstructured_name;
    }
  } else if (const size_t hash = common_name.find(u'#'); hash != WString::npos) {
    info.brand = common_name.substr(0, hash);
    uint64_t brand = 0;
    if (!Common::WideStringToUInt64(brand, info.brand.c_str(), 10) || brand < 1 || brand > 9999)
      NotSupported(OV_PLACE("ExtractInfoFromCert"));
    const WString rest = common_name.substr(hash + 1);
    const size_t separator = rest.find(u"::");
    info.user = rest.substr(0, separator);
    if (separator != WString::npos) info.subaccount = rest.substr(separator + 2);
  }

  STORAGE_TRACE("ExtractInfoFromCert", "Brand = '%s'", TraceNarrow(info.brand).c_str());
  STORAGE_TRACE("ExtractInfoFromCert", "User = '%s'", TraceNarrow(info.user).c_str());
  STORAGE_TRACE("ExtractInfoFromCert", "Subaccount = '%s'", TraceNarrow(info.subaccount).c_str());
  STORAGE_TRACE("ExtractInfoFromCert", "Email = '%s'", TraceNarrow(info.email).c_str());
  STORAGE_TRACE("ExtractInfoFromCert", "AdminMode = '%s'", info.admin ? "true" : "false");
  return info;
}

}  // namespace QStorage
