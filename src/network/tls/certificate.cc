// Certificate objects, their chain cursor and ASN.1 times (see certificate.h).
#include "network/tls/certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "common/error.h"
#include "common/trace.h"
#include "network/tls/ssl_error.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/tls_codes.h"
#include "network/tls/uri.h"

namespace Network {
namespace {

// Wraps OpenSSL certificates, keys and chains in owning objects and walks them with cursors. The
// factories take raw pointers over into a certificate object, whose destructor releases them.
// Whatever leaves that object is a fresh copy, apart from a cloned key, which is shared by
// reference count. A chain cursor therefore outlives the certificate it came from. Failures
// surface as exceptions, often carrying the queued OpenSSL errors.
WString WidenBytes(const char* text, size_t length) {
  WString out;
  out.reserve(length);
  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed: 0xE9 becomes
  // U+00E9, not U+FFE9.
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(text[i]));
  return out;
}

WString WidenBytes(const char* text) {
  return WidenBytes(text, text ? strlen(text) : 0);
}

// The queued OpenSSL errors under `text`, or `text` alone when none is queued,
// so that a failure always carries an error.
Common::Error SslErrorsOr(const char* text) {
  Common::Error e = GetSslErrors(text);
  if (e.Empty()) e = Common::Error(kErrTlsOpenSsl, text, OV_PLACE("GetSslErrors"));
  return e;
}

// One-line form of a name into a buffer of 256 bytes, as the callers expect.
WString OneLine(const X509_NAME* name) {
  char buffer[256] = {};
  if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return {};
  return WidenBytes(buffer);
}

// A new reference to `key`; null stays null.
EVP_PKEY* ShareKey(EVP_PKEY* key) {
  // Each holder of the key calls EVP_PKEY_free on its own, so each needs its own reference.
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return key;
}

class CertificateObjectImpl : public CertificateObject {
 public:
  // Takes over the caller's references to the certificate and the key without adding any. The URI
  // is cloned, so the caller's may go away.
  CertificateObjectImpl(X509* certificate, EVP_PKEY* key, const Uri* uri, int verify_error,
                        SSL* connection)
      : certificate_(certificate), key_(key), verify_error_(verify_error) {
    if (uri != nullptr) uri_ = uri->Clone();
    if (connection != nullptr) {
      // The stack and its certificates still belong to the connection, so the object keeps
      // duplicates that survive it. A certificate that can't be duplicated is left out of the
      // chain.
      if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(connection)) {
        for (int i = 0; i < sk_X509_num(peer); ++i)
          if (X509* copy = X509_dup(sk_X509_value(peer, i))) chain_.push_back(copy);
      }
    }
  }

  ~CertificateObjectImpl() override {
    // The OpenSSL free functions accept null, so a missing key needs no test.
    X509_free(certificate_);
    EVP_PKEY_free(key_);
    for (X509* c : chain_) X509_free(c);
  }

  std::unique_ptr<CertificateObject> Clone() const override {
    X509* copy = X509_dup(certificate_);
    if (copy == nullptr) throw Common::Error(kErrTlsCertDuplicate, OV_PLACE("Clone"));
    // The certificate is duplicated but the key is shared by a new reference. The null connection
    // leaves the clone's chain empty.
    return std::make_unique<CertificateObjectImpl>(copy, ShareKey(key_), uri_.get(), 0, nullptr);
  }

  WString GetName() const override {
    const X509_NAME* subject = X509_get_subject_name(certificate_);
    // With a null buffer OpenSSL allocates the whole line, so the name isn't cut at 255 characters
    // as the issuer and subject getters cut theirs. The caller must free it with OPENSSL_free.
    if (char* line = X509_NAME_oneline(subject, nullptr, 0)) {
      WString name = WidenBytes(line);
      OPENSSL_free(line);
      if (!name.empty()) return name;
    }
    // Tried in this order when the one-line form gives nothing. A missing entry returns -1 and
    // moves on to the next; one that is present but empty returns 0 and ends the search with an
    // empty name.
    static const int kFallback[] = {NID_commonName, NID_organizationalUnitName,
                                    NID_organizationName, NID_pkcs9_emailAddress};
    for (int nid : kFallback) {
      char text[1024];
      int n = X509_NAME_get_text_by_NID(subject, nid, text, sizeof text);
      if (n >= 0) return WidenBytes(text);
    }
    return {};
  }

  bool IsVerified() const override { return verify_error_ == 0; }

  bool IsSelfSigned() const override {
    // Asks whether the certificate could be its own issuer, by comparing names and key
    // identifiers; the signature itself is not verified.
    return X509_check_issued(certificate_, certificate_) == X509_V_OK;
  }

  // Answers from the verification result recorded at construction and doesn't consult the clock,
  // so a certificate that expires later still gives false.
  bool IsTimeInvalid() const override {
    return verify_error_ == X509_V_ERR_CERT_NOT_YET_VALID ||
           verify_error_ == X509_V_ERR_CERT_HAS_EXPIRED;
  }

  bool HasKey() const override { return key_ != nullptr; }

  std::unique_ptr<KeyData> GetPrivateKey() const override {
    if (key_ == nullptr) throw Common::Error(kErrTlsNoPrivateKey, OV_PLACE("GetPrivateKey"));
    uint64_t key_type = EVP2KeyType(EVP_PKEY_get_base_id(key_));
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PrivateKey allocates the buffer itself, and this method must
    // release it.
    int length = i2d_PrivateKey(key_, &der);
    if (length <= 0 || der == nullptr) {
      ERR_clear_error();
      throw Common::Error(kErrTlsKeyEncode, OV_PLACE("GetPrivateKey"));
    }
    std::vector<uint8_t> bytes(der, der + length);
    // Both temporary copies of the key, this buffer and the vector below, are wiped before they
    // are released, so that only the returned object keeps the encoding.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    std::unique_ptr<KeyData> result = CreateKeyData(bytes, key_type);
    CleanseBytes(bytes);
    return result;
  }

  // The fragment is the same 40 upper-case digits that the certificate loader compares, so the
  // result can pick this certificate out of a file holding several.
  WString Path() const override {
    if (certificate_ == nullptr || uri_ == nullptr)
      throw Common::Error(kErrTlsMissing, OV_PLACE("Path"));
    return u"file:///" + uri_->GetPath() + u"#" + ThumbprintText();
  }

  void GetCertificate(std::vector<uint8_t>& out, int format) const override {
    if (format == kCertificateDer) {
      // The first call only measures; the second writes into a buffer of that size.
      int length = i2d_X509(certificate_, nullptr);
      if (length < 1)
        throw Common::Error(kErrTlsCertEncode, OV_PLACE("GetCertificate"))
            .SetCause(SslErrorsOr("Failed to serialize certifiate!"));
      out.assign(static_cast<size_t>(length), 0);
      // i2d_X509 moves the pointer past what it wrote, so it gets a separate one.
      unsigned char* p = out.data();
      if (i2d_X509(certificate_, &p) < 1)
        throw Common::Error(kErrTlsCertEncode, OV_PLACE("GetCertificate"))
            .SetCause(SslErrorsOr("Failed to serialize certificate!"));
      return;
    }
    if (format != kCertificatePem)
      throw Common::Error(kErrTlsCertEncode, OV_PLACE("GetCertificate"));
    // A memory BIO that wipes its buffer when freed: it may hold the key.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
    if (!bio)
      throw Common::Error(kErrTlsGeneric, "Memory BIO was failed to create.",
                          OV_PLACE("GetCertificate"));
    if (PEM_write_bio_X509(bio.get(), certificate_) < 1) {
      ERR_clear_error();
      throw Common::Error(kErrTlsCertEncode, OV_PLACE("GetCertificate"));
    }
    // A key that is held always goes into the PEM output, unencrypted because no cipher is given.
    // Callers that want the certificate alone must ask for DER.
    if (key_ != nullptr &&
        PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) < 1)
      throw SslErrorsOr("Failed to dump PrivateKey to BIO!");
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminating zero, so it is copied by length
    // before the BIO is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length < 1 || data == nullptr)
      throw Common::Error(kErrTlsGeneric, "Failed to get data from BIO!",
                          OV_PLACE("GetCertificate"));
    // The caller's vector may hold a key from an earlier call; wiping comes first because assign
    // may reallocate and release the old bytes as they are.
    CleanseBytes(out);
    out.assign(data, data + length);
  }

  WString GetIssuer() const override { return OneLine(X509_get_issuer_name(certificate_)); }
  WString GetSubject() const override { return OneLine(X509_get_subject_name(certificate_)); }

  void GetValidity(int64_t& not_before, int64_t& not_after) const override {
    not_before = ConvertTime(X509_get0_notBefore(certificate_));
    not_after = ConvertTime(X509_get0_notAfter(certificate_));
  }

  void GetThumbprint(std::vector<uint8_t>& out) const override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Callers format the digest into 41-byte buffers, which fit exactly 20 bytes as 40 digits and
    // a terminator.
    if (X509_digest(certificate_, EVP_sha1(), digest, &length) != 1 || length != 20)
      throw RaiseSslError(Common::Error(kErrTlsGeneric, OV_PLACE("GetThumbprint")));
    out.assign(digest, digest + length);
  }

  // Appends to `out` without clearing it, so the result tells whether this call added anything,
  // not whether `out` is empty.
  bool GetExtensions(std::vector<std::pair<std::string, std::string>>& out) const override {
    bool any = false;
    int count = X509_get_ext_count(certificate_);
    for (int i = 0; i < count; ++i) {
      X509_EXTENSION* extension = X509_get_ext(certificate_, i);
      if (extension == nullptr) continue;
      // OpenSSL maps an unregistered object identifier to NID_undef, whose short name is "UNDEF",
      // so several entries may share that name.
      const char* short_name = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
      std::string text;
      const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
      // An extension without a value has length 0 and still yields an entry, with empty text. For
      // octets 0C 03 61 62 63 the loop runs from index 2 to 4 and gives "abc".
      int length = value != nullptr ? ASN1_STRING_length(value) : 0;
      const unsigned char* octets = value != nullptr ? ASN1_STRING_get0_data(value) : nullptr;
      // Skip the inner value's tag and (short) length byte; stop at a zero.
      for (int at = 2; octets != nullptr && at < length && octets[at] != 0; ++at)
        text.push_back(static_cast<char>(octets[at]));
      out.emplace_back(short_name != nullptr ? short_name : "UNDEF", std::move(text));
      any = true;
    }
    return any;
  }

  std::unique_ptr<CertIterator<CertificateObject>> GetChain() const override;

  void AddChainCertificate(const std::vector<uint8_t>& der) override {
    X509* certificate = DecodeX509(der.data(), der.size());
    if (certificate == nullptr) {
      Common::Error e = SslErrorsOr("CertDeserializer: failed restore certificate from DER data!");
      Common::TraceError(3, e);
      throw e;
    }
    // The chain now owns the decoded certificate, and the destructor frees it.
    chain_.push_back(certificate);
  }

 private:
  WString ThumbprintText() const {
    std::vector<uint8_t> digest;
    GetThumbprint(digest);
    // Two digits for each of the 20 bytes, and the terminating zero.
    char hex[41];
    HexUpper(digest.data(), digest.size(), hex);
    return WidenBytes(hex);
  }

  X509* certificate_;
  EVP_PKEY* key_;
  // An X509_V_* code; 0 is X509_V_OK.
  int verify_error_;
  // Owned duplicates, in the order they were received or added.
  std::vector<X509*> chain_;
  // Null when the certificate was not loaded from a URI; Path then throws.
  std::unique_ptr<Uri> uri_;
};

// A cursor over copies of chain certificates; each current one is wrapped in a
// certificate object on first demand.
class X509ChainOfTrust : public CertIterator<CertificateObject> {
 public:
  explicit X509ChainOfTrust(std::vector<X509*> chain) : chain_(std::move(chain)) {}
  ~X509ChainOfTrust() override {
    for (X509* c : chain_) X509_free(c);
  }
  void Next() override {
    if (position_ < chain_.size()) ++position_;
    // The cached object belongs to the old position. Dropping it makes pointers from an earlier
    // Current invalid, so callers must not keep them across Next.
    current_.reset();
  }
  bool IsValid() const override { return position_ < chain_.size(); }
  CertificateObject* Current() override { return Load(); }
  const CertificateObject* Current() const override { return Load(); }

 private:
  CertificateObject* Load() const {
    if (!IsValid()) return nullptr;
    if (!current_) {
      // The wrapper frees its certificate, and so does this cursor's destructor, hence a second
      // copy.
      X509* copy = X509_dup(chain_[position_]);
      if (copy == nullptr) throw Common::Error(kErrTlsCertDuplicate, OV_PLACE("Current"));
      current_ = CreateCertificateObject(copy, nullptr, nullptr, 0);
    }
    return current_.get();
  }

  std::vector<X509*> chain_;
  size_t position_ = 0;
  // Mutable because the const Current also fills it on demand.
  mutable std::unique_ptr<CertificateObject> current_;
};

std::unique_ptr<CertIterator<CertificateObject>> CertificateObjectImpl::GetChain() const {
  std::vector<X509*> copies;
  try {
    for (X509* c : chain_) {
      X509* copy = X509_dup(c);
      if (copy == nullptr) throw Common::Error(kErrTlsCertDuplicate, OV_PLACE("GetChain"));
      copies.push_back(copy);
    }
    // The vector is passed by copy so that `copies` still lists the pointers if the allocation
    // throws. The handler then frees them; on success the cursor owns them.
    return std::make_unique<X509ChainOfTrust>(copies);
  } catch (...) {
    for (X509* c : copies) X509_free(c);
    throw;
  }
}

// Owns finished objects, so unlike the chain cursor its Current pointers stay valid across Next,
// until the cursor is destroyed.
class CertIteratorImpl : public CertIterator<CertificateObject> {
 public:
  explicit CertIteratorImpl(std::vector<std::unique_ptr<CertificateObject>> objects)
      : objects_(std::move(objects)) {}
  void Next() override {
    if (position_ < objects_.size()) ++position_;
  }
  bool IsValid() const override { return position_ < objects_.size(); }
  CertificateObject* Current() override { return IsValid() ? objects_[position_].get() : nullptr; }
  const CertificateObject* Current() const override {
    return IsValid() ? objects_[position_].get() : nullptr;
  }

 private:
  std::vector<std::unique_ptr<CertificateObject>> objects_;
  size_t position_ = 0;
};

}  // namespace

std::unique_ptr<CertificateObject> CreateCertificateObject(X509* certificate, EVP_PKEY* key,
                                                           const Uri* uri, int verify_error,
                                                           SSL* connection) {
  return std::make_unique<CertificateObjectImpl>(certificate, key, uri, verify_error, connection);
}

std::unique_ptr<CertIterator<CertificateObject>> CreateCertIterator(
    std::vector<std::unique_ptr<CertificateObject>> objects) {
  return std::make_unique<CertIteratorImpl>(std::move(objects));
}

std::unique_ptr<CertificateObject> CreateCertificateFromDer(const std::vector<uint8_t>& der,
                                                            const KeyData& key) {
  X509* certificate = DecodeX509(der.data(), der.size());
  if (certificate == nullptr) {
    Common::Error e = SslErrorsOr("CertDeserializer: failed restore certificate from DER data!");
    Common::TraceError(3, e);
    throw e;
  }
  std::vector<uint8_t> key_der;
  EVP_PKEY* private_key = nullptr;
  // Without key bytes `private_key` stays null, and the call ends in the KeyDeserializer error
  // below.
  if (key.GetKeyBytes(key_der)) {
    const unsigned char* p = key_der.data();
    try {
      // d2i_PrivateKey takes its length as a long; a larger size would not survive the cast, so it
      // counts as a failed decode.
      if (key_der.size() <= static_cast<size_t>(LONG_MAX))
        private_key = d2i_PrivateKey(KeyType2EVP(key.GetKeyType()), nullptr, &p,
                                     static_cast<long>(key_der.size()));
    } catch (...) {
      CleanseBytes(key_der);
      X509_free(certificate);
      throw;
    }
  }
  // Wiped before the result is tested, so neither outcome leaves the DER copy of the key in
  // memory.
  CleanseBytes(key_der);
  if (private_key == nullptr) {
    X509_free(certificate);
    Common::Error e = SslErrorsOr("KeyDeserializer: failed restore private key from DER data!");
    Common::TraceError(3, e);
    throw e;
  }
  // Both references pass to the new object and must not be freed here.
  return CreateCertificateObject(certificate, private_key, nullptr, 0);
}

int64_t ConvertTime(const ASN1_TIME* time) {
  // ASN1_TIME_to_tm converts the current time when given null, so a missing time must be stopped
  // here.
  if (time == nullptr) throw Common::Error(kErrTlsGeneric, OV_PLACE("ConvertTime"));
  int type = ASN1_STRING_type(time);
  if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME)
    throw Common::Error(kErrTlsGeneric, OV_PLACE("ConvertTime"));
  struct tm fields {};
  if (ASN1_TIME_to_tm(time, &fields) != 1) {
    ERR_clear_error();
    throw Common::Error(kErrTlsGeneric, OV_PLACE("ConvertTime"));
  }
  // ASN1_TIME_to_tm has already applied any zone offset: the fields are UTC.
  return static_cast<int64_t>(timegm(&fields)) * 1000;
}

}  // namespace Network
