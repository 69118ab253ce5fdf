// Fuzzes certificate parsing: the bytes as a DER certificate, whose every
// description is read, as a PEM file for the certificate loader, and as the
// byte form of a private key. Failures must be clean errors.
#include <stdint.h>

#include <memory>
#include <vector>

#include <openssl/err.h>

#include "common/error.h"
#include "file/memory_file.h"
#include "network/tls/certificate.h"
#include "network/tls/certificate_loader.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/uri.h"

namespace {

void Describe(Network::CertificateObject& c) {
  (void)c.GetName();
  (void)c.GetSubject();
  (void)c.GetIssuer();
  (void)c.IsSelfSigned();
  std::vector<std::pair<std::string, std::string>> extensions;
  (void)c.GetExtensions(extensions);
  try {
    int64_t before = 0, after = 0;
    c.GetValidity(before, after);
  } catch (const Common::Error&) {
  }
  std::vector<uint8_t> bytes;
  try {
    c.GetThumbprint(bytes);
    c.GetCertificate(bytes, Network::kCertificateDer);
    c.GetCertificate(bytes, Network::kCertificatePem);
    (void)c.Path();
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (X509* x = Network::DecodeX509(data, size)) {
    std::unique_ptr<Network::CertificateObject> c =
        Network::CreateCertificateObject(x, nullptr, nullptr, 0);
    Describe(*c);
  }

  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  uint64_t count = 0;
  file->Write(data, size, count);
  file->Seek(0);
  std::unique_ptr<Network::Uri> uri = Network::CreateUri(u"file:///fuzz.pem");
  std::vector<std::unique_ptr<Network::CertificateObject>> loaded;
  try {
    Network::LoadCertificatesFromFile(*file, uri.get(), loaded);
  } catch (const Common::Error&) {
  }
  for (auto& c : loaded) Describe(*c);

  try {
    EVP_PKEY_free(Network::DecodePrivateKey(data, size));
  } catch (const Common::Error&) {
  }
  ERR_clear_error();
  return 0;
}
