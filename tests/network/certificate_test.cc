// Certificates and keys: loading PEM files (several certificates, keys,
// thumbprint fragments), what a certificate object reports compared with the
// openssl tool, key round trips, ASN.1 times, directory trees, and bad input.
#include "network/tls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "certificate_text.h"
#include "common/error.h"
#include "file/memory_file.h"
#include "file/posix_dir.h"
#include "network/tls/certificate_loader.h"
#include "network/tls/key_data.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/uri.h"
#include "support/temp_dir.h"
#include "tls_support.h"

namespace {

using Objects = std::vector<std::unique_ptr<Network::CertificateObject>>;
using testing_tls::Pki;

std::string Narrow(const WString& w) {
  return std::string(w.begin(), w.end());
}
WString Wide(const std::string& s) {
  return WString(s.begin(), s.end());
}

using testing_tls::MemoryFileOf;

Objects LoadText(const std::string& text, const WString& uri_text = u"file:///mem.pem") {
  auto file = MemoryFileOf(text);
  std::unique_ptr<Network::Uri> uri = Network::CreateUri(uri_text);
  Objects out;
  Network::LoadCertificatesFromFile(*file, uri.get(), out);
  return out;
}

Objects LoadPki(const std::string& name) {
  return LoadText(testing_tls::ReadText(Pki::Get().Path(name)));
}

// The SHA-1 fingerprint as the openssl tool prints it, without colons.
std::string ToolThumbprint(const std::string& pem) {
  std::string out =
      testing_tls::RunTool({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
  std::string hex;
  for (char c : out.substr(out.find('=') + 1))
    if (isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

// "notBefore=Jan  1 00:00:00 2020 GMT" lines of the openssl tool as ms.
std::pair<int64_t, int64_t> ToolDates(const std::string& pem) {
  std::string out = testing_tls::RunTool({"openssl", "x509", "-in", pem, "-noout", "-dates"});
  auto parse = [&](const char* key) {
    size_t at = out.find(key) + strlen(key);
    struct tm fields {};
    EXPECT_NE(strptime(out.c_str() + at, "%b %d %H:%M:%S %Y GMT", &fields), nullptr);
    return static_cast<int64_t>(timegm(&fields)) * 1000;
  };
  return {parse("notBefore="), parse("notAfter=")};
}

TEST(CertificateLoadTest, PemWithTwoCertificatesAndFragments) {
  Objects both = LoadPki("two.pem");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->GetSubject(), u"/O=Orvane Test/CN=client one");
  EXPECT_EQ(both[1]->GetSubject(), u"/O=Orvane Test/CN=client rsa");
  EXPECT_FALSE(both[0]->HasKey());

  std::string second = ToolThumbprint(Pki::Get().Path("client_rsa.pem"));
  ASSERT_EQ(second.size(), 40u);
  const std::string text = testing_tls::ReadText(Pki::Get().Path("two.pem"));
  Objects picked = LoadText(text, u"file:///two.pem#" + Wide(second) + u"trailing");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]->GetSubject(), u"/O=Orvane Test/CN=client rsa");
  EXPECT_EQ(picked[0]->Path(), u"file:///two.pem#" + Wide(second));
  // Shorter than 40 digits, or lower case: nothing matches.
  EXPECT_TRUE(LoadText(text, u"file:///two.pem#" + Wide(second.substr(0, 39))).empty());
  std::string lower = second;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  if (lower != second) {
    EXPECT_TRUE(LoadText(text, u"file:///two.pem#" + Wide(lower)).empty());
  }
}

TEST(CertificateObjectTest, ReportsWhatTheOpensslToolSees) {
  const std::string pem = Pki::Get().Path("client.pem");
  Objects loaded = LoadPki("client.pem");
  ASSERT_EQ(loaded.size(), 1u);
  Network::CertificateObject& c = *loaded[0];

  std::vector<uint8_t> thumbprint;
  c.GetThumbprint(thumbprint);
  ASSERT_EQ(thumbprint.size(), 20u);
  char hex[41];
  Network::HexUpper(thumbprint.data(), thumbprint.size(), hex);
  EXPECT_EQ(hex, ToolThumbprint(pem));

  std::vector<uint8_t> der;
  c.GetCertificate(der, Network::kCertificateDer);
  EXPECT_EQ(std::string(der.begin(), der.end()),
            testing_tls::RunTool({"openssl", "x509", "-in", pem, "-outform", "DER"}));

  EXPECT_EQ(c.GetName(), u"/O=Orvane Test/CN=client one");
  EXPECT_EQ(c.GetIssuer(), u"/O=Orvane Test/CN=Orvane TLS Test CA");
  EXPECT_TRUE(c.IsVerified());
  EXPECT_FALSE(c.IsSelfSigned());
  EXPECT_FALSE(c.IsTimeInvalid());
  EXPECT_TRUE(LoadPki("ca.pem")[0]->IsSelfSigned());

  std::vector<std::pair<std::string, std::string>> extensions;
  ASSERT_TRUE(c.GetExtensions(extensions));
  std::set<std::string> names;
  for (auto& e : extensions) names.insert(e.first);
  EXPECT_EQ(names, (std::set<std::string>{"basicConstraints", "keyUsage", "extendedKeyUsage",
                                          "subjectKeyIdentifier", "authorityKeyIdentifier"}));
  for (auto& e : extensions) {  // BIT STRING 03 02 05 A0: digitalSignature, keyEncipherment
    if (e.first == "keyUsage") {
      EXPECT_EQ(e.second, std::string("\x05\xA0"));
    }
  }
}

TEST(CertificateObjectTest, ValidityIsUtcAsTheOpensslToolPrintsIt) {
  // UTCTime start and GeneralizedTime end, and a certificate with two UTCTimes.
  for (const char* name : {"gentime.pem", "server.pem", "client_expired.pem"}) {
    SCOPED_TRACE(name);
    Objects loaded = LoadPki(name);
    int64_t not_before = 0, not_after = 0;
    loaded[0]->GetValidity(not_before, not_after);
    auto [tool_before, tool_after] = ToolDates(Pki::Get().Path(name));
    EXPECT_EQ(not_before, tool_before);
    EXPECT_EQ(not_after, tool_after);
  }
  Objects gentime = LoadPki("gentime.pem");
  int64_t not_before = 0, not_after = 0;
  gentime[0]->GetValidity(not_before, not_after);
  EXPECT_EQ(not_before, 1577836800000);  // 2020-01-01 00:00:00 UTC
  EXPECT_EQ(not_after, 2840186096000);   // 2060-01-01 12:34:56 UTC
}

struct TimeCase {
  int type;
  const char* text;
  int64_t ms;  // -1: refused
};

TEST(ConvertTimeTest, UtcAndGeneralizedTimes) {
  const TimeCase cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", 2524607999000},  // 2049
      {V_ASN1_UTCTIME, "500101000000Z", -631152000000},  // 1950
      {V_ASN1_UTCTIME, "200101000000+0100", 1577833200000},
      {V_ASN1_GENERALIZEDTIME, "20600101123456Z", 2840186096000},
      {V_ASN1_GENERALIZEDTIME, "19700101000000Z", 0},
      {V_ASN1_GENERALIZEDTIME, "20600101123", -1},  // 11 characters
      {V_ASN1_UTCTIME, "20011", -1},
      {V_ASN1_UTCTIME, "201301000000Z", -1},  // month 13
      {V_ASN1_UTCTIME, "2001010000xxZ", -1},
      {V_ASN1_OCTET_STRING, "200101000000Z", -1},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    ASN1_STRING* time = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(time, c.text, static_cast<int>(strlen(c.text)));
    if (c.ms == -1) {
      try {
        Network::ConvertTime(time);
        ADD_FAILURE() << "accepted";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), 0x30002u);
      }
    } else {
      EXPECT_EQ(Network::ConvertTime(time), c.ms);
    }
    ASN1_STRING_free(time);
  }
}

// Private keys go through their portable byte form and back unchanged.
TEST(KeyDataTest, RsaAndEcKeysRoundTrip) {
  struct KeyCase {
    const char* name;
    uint64_t type;
  } cases[] = {{"client", 6}, {"client_rsa", 1}};
  for (const KeyCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string base = Pki::Get().Path(k.name);
    FILE* f = fopen((base + ".key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* original = PEM_read_PrivateKey(f, nullptr, Network::RefusePassPhrase, nullptr);
    fclose(f);
    ASSERT_NE(original, nullptr);
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(original, &p);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> key_der(p, p + n);
    OPENSSL_free(p);

    std::unique_ptr<Network::KeyData> key = Network::CreateKeyData(key_der, k.type);
    std::vector<uint8_t> cert_der;
    LoadPki(std::string(k.name) + ".pem")[0]->GetCertificate(cert_der, Network::kCertificateDer);
    std::unique_ptr<Network::CertificateObject> c =
        Network::CreateCertificateFromDer(cert_der, *key);
    ASSERT_TRUE(c->HasKey());

    std::unique_ptr<Network::KeyData> back = c->GetPrivateKey();
    EXPECT_EQ(back->GetKeyType(), k.type);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(back->GetKeyBytes(bytes));
    EXPECT_EQ(bytes, key_der);
    std::vector<uint8_t> form;
    back->Serialize(form);
    ASSERT_EQ(form.size(), 8 + key_der.size());
    EXPECT_EQ(form[0], k.type);
    EVP_PKEY* decoded = Network::DecodePrivateKey(form.data(), form.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(decoded, original), 1);
    EVP_PKEY_free(decoded);
    EVP_PKEY_free(original);

    // PEM form: the certificate block, then the unencrypted key block.
    std::vector<uint8_t> pem;
    c->GetCertificate(pem, Network::kCertificatePem);
    std::string text(pem.begin(), pem.end());
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_GT(text.find("-----BEGIN PRIVATE KEY-----"), text.find("-----END CERTIFICATE-----"));
    Objects again = LoadText(text);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0]->HasKey());
  }
  EXPECT_EQ(Network::CreateKeyData({}, 1), nullptr);
}

TEST(CertificateObjectTest, CloneAndChain) {
  Objects bundle = LoadPki("client.bundle.pem");
  ASSERT_EQ(bundle.size(), 1u);
  ASSERT_TRUE(bundle[0]->HasKey());
  std::vector<uint8_t> der;
  bundle[0]->GetCertificate(der, Network::kCertificateDer);
  X509* x = Network::DecodeX509(der.data(), der.size());
  auto failed = Network::CreateCertificateObject(x, nullptr, nullptr, X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_FALSE(failed->IsVerified());
  EXPECT_TRUE(failed->IsTimeInvalid());
  std::vector<uint8_t> ca_der;
  LoadPki("ca.pem")[0]->GetCertificate(ca_der, Network::kCertificateDer);
  failed->AddChainCertificate(ca_der);
  auto chain = failed->GetChain();
  ASSERT_TRUE(chain->IsValid());
  EXPECT_EQ(chain->Current()->GetSubject(), u"/O=Orvane Test/CN=Orvane TLS Test CA");
  chain->Next();
  EXPECT_FALSE(chain->IsValid());
  EXPECT_EQ(chain->Current(), nullptr);

  auto copy = failed->Clone();
  EXPECT_TRUE(copy->IsVerified());
  EXPECT_FALSE(copy->GetChain()->IsValid());
  EXPECT_FALSE(copy->HasKey());
  EXPECT_TRUE(bundle[0]->Clone()->HasKey());
  try {
    copy->GetPrivateKey();
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x303F0u);
  }
  try {
    copy->Path();  // no URI
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x30406u);
  }
}

TEST(CertificateBadInputTest, GarbageDerAndCutPem) {
  std::vector<uint8_t> der;
  LoadPki("client.pem")[0]->GetCertificate(der, Network::kCertificateDer);
  std::vector<uint8_t> key_der(100, 0x30);
  auto key = Network::CreateKeyData(key_der, 6);
  const std::vector<std::vector<uint8_t>> bad_certificates = {
      {0x30, 0x82, 0x7F, 0xFF, 0x30},
      std::vector<uint8_t>(der.begin(), der.begin() + der.size() / 2),
      {},
  };
  for (const auto& bad : bad_certificates) {
    try {
      Network::CreateCertificateFromDer(bad, *key);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x30411u);
      EXPECT_EQ(
          Narrow(e.Text()).rfind("CertDeserializer: failed restore certificate from DER data!", 0),
          0u);
    }
  }
  try {
    Network::CreateCertificateFromDer(der, *key);  // garbage key
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(
        Narrow(e.Text()).rfind("KeyDeserializer: failed restore private key from DER data!", 0),
        0u);
  }
  Objects one = LoadPki("client.pem");
  EXPECT_THROW(one[0]->AddChainCertificate({1, 2, 3}), Common::Error);

  const std::string text = testing_tls::ReadText(Pki::Get().Path("client.pem"));
  for (const std::string& bad :
       {text.substr(0, text.size() / 2), std::string("no pem here\n"), std::string()}) {
    try {
      Objects got = LoadText(bad);
      ADD_FAILURE() << got.size();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x303E9u);
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertificateBadInputTest, EncryptedKeysFailInsteadOfPrompting) {
  for (const char* name : {"client_trad_enc.bundle.pem", "client_pkcs8_enc.bundle.pem"}) {
    SCOPED_TRACE(name);
    try {
      Objects got = LoadPki(name);
      ADD_FAILURE() << got.size() << " loaded";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x303E9u);
      EXPECT_EQ(e.Text(), u"The private key is encrypted.");
    }
  }
}

// A temporary directory tree, removed when the test ends.
struct TempTree {
  std::string root;
  TempTree() { root = TestSupport::MakeTempDir("ov_cert_tree"); }
  ~TempTree() { std::filesystem::remove_all(root); }
  void Copy(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + to).parent_path());
    std::filesystem::copy_file(from, root + "/" + to);
  }
};

std::multiset<std::string> Subjects(Network::CertIterator<Network::CertificateObject>& all) {
  std::multiset<std::string> subjects;
  for (; all.IsValid(); all.Next()) subjects.insert(Narrow(all.Current()->GetSubject()));
  return subjects;
}

TEST(CertificateTreeTest, WalksDirectoriesButNotDirectoryLinks) {
  const Pki& pki = Pki::Get();
  TempTree tree;
  tree.Copy(pki.Path("two.pem"), "certs/two.pem");
  tree.Copy(pki.Path("client_foreign.pem"), "certs/sub/deeper/foreign.pem");
  tree.Copy(pki.Path("ca.key"), "certs/sub/not_a_certificate.key");
  std::filesystem::create_symlink(pki.Path("server.pem"), tree.root + "/certs/server_link.pem");
  std::filesystem::create_symlink(tree.root + "/certs/sub", tree.root + "/certs/sub_link");
  std::filesystem::create_symlink(tree.root + "/missing", tree.root + "/certs/dangling.pem");
  ASSERT_EQ(mkfifo((tree.root + "/certs/pipe.pem").c_str(), 0600), 0);
  { std::ofstream(tree.root + "/certs/garbage.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n"; }

  const std::multiset<std::string> expected = {
      "/O=Orvane Test/CN=client one", "/O=Orvane Test/CN=client rsa",
      "/O=Orvane Test/CN=client foreign", "/O=Orvane Test/CN=localhost"};
  for (const std::string& text :
       {"file:///" + tree.root + "/certs", "file:///" + tree.root + "/certs/"}) {
    SCOPED_TRACE(text);
    std::unique_ptr<Network::Uri> uri = Network::CreateUri(Wide(text));
    auto all = Network::EnumCertificatesForFileScheme(uri.get());
    EXPECT_EQ(Subjects(*all), expected);
  }
  // Every certificate names the file it came from.
  std::unique_ptr<Network::Uri> uri =
      Network::CreateUri(Wide("file:///" + tree.root + "/certs/sub"));
  auto sub = Network::EnumCertificatesForFileScheme(uri.get());
  ASSERT_TRUE(sub->IsValid());
  EXPECT_EQ(Narrow(sub->Current()->Path())
                .rfind("file:///" + tree.root + "/certs/sub/deeper/foreign.pem#", 0),
            0u);

  // Relative to a base directory; one file; a fragment picks one certificate.
  posix_dir base(tree.root);
  uri = Network::CreateUri(u"file:///certs/two.pem");
  auto two = Network::EnumCertificatesForFileScheme(uri.get(), base);
  EXPECT_EQ(Subjects(*two).size(), 2u);
  uri = Network::CreateUri(
      Wide("file:///" + tree.root + "/certs/two.pem#" + ToolThumbprint(pki.Path("client.pem"))));
  std::unique_ptr<Network::CertificateObject> first = Network::LoadCertificateFromUri(uri.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetSubject(), u"/O=Orvane Test/CN=client one");
  uri = Network::CreateUri(Wide("file:///" + tree.root + "/nothing_here.pem"));
  EXPECT_EQ(Network::LoadCertificateFromUri(uri.get()), nullptr);

  uri = Network::CreateUri(u"https://host/x.pem");
  EXPECT_THROW(Network::EnumCertificatesForFileScheme(uri.get()), Common::Error);
  EXPECT_THROW(Network::EnumCertificatesForFileScheme(nullptr), Common::Error);
  Objects none;
  EXPECT_THROW(Network::LoadCertificatesFromDir(nullptr, none), Common::Error);
}

}  // namespace
