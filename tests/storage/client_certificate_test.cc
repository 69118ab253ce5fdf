// The client certificate: loading it from PEM text, the identity read from
// its subject (checked on the test PKI's subject variants), and the cache
// that renews and confirms it.
#include "storage/client_certificate.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "client_support.h"
#include "common/text_conversion.h"
#include "storage/cert_storage.h"
#include "storage/server_error.h"
#include "support/temp_dir.h"

namespace {

using namespace QStorage;
using client_test::MemoryFileOf;
using client_test::PkiCertificate;
using client_test::ReadText;

// Takes the file name with its extension and returns the raw text, so tests can join, cut or swap
// the parts. PkiCertificate, by contrast, loads a ready bundle.
std::string Pki(const std::string& file) {
  return ReadText(SimTest::Pki() + "/" + file);
}

// The error LoadCertificate throws for the text; 0 when it loads.
uint32_t LoadError(const std::string& text) {
  // The loader reads from a file object, so the text is wrapped in one held in memory.
  auto file = MemoryFileOf(text);
  try {
    LoadCertificate(*file);
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

std::string Subject(const Network::CertificateObject& certificate) {
  return Common::ToUtf8(certificate.GetSubject());
}

// The loader must find both blocks whichever comes first. The two certificates have different
// subjects, so the subject check also shows that the right one was loaded.
TEST(LoadCertificate, CertificateAndKeyInEitherOrder) {
  for (const std::string name : {"user", "user_rsa"}) {
    for (bool key_first : {false, true}) {
      const std::string text = key_first ? Pki(name + ".key") + Pki(name + ".pem")
                                         : Pki(name + ".pem") + Pki(name + ".key");
      auto file = MemoryFileOf(text);
      std::unique_ptr<Network::CertificateObject> certificate = LoadCertificate(*file);
      // Stops the test here on a null result, since the next lines dereference the pointer.
      ASSERT_TRUE(certificate) << name;
      EXPECT_TRUE(certificate->HasKey()) << name;
      EXPECT_EQ(Subject(*certificate),
                name == "user" ? "/O=Orvane Test/CN=alice/emailAddress=alice@example.com"
                               : "/O=Orvane Test/CN=dave");
    }
  }
}

// Each refusal has its code, and the ones a user meets most say what is
// wrong in words (with OpenSSL's reason where it has one).
TEST(LoadCertificate, MissingOrWrongPartsAreRefused) {
  // Rows without a message check the code alone. An unreadable certificate and a key of another
  // certificate both give 0x303EB; 0x303F0 means that the certificate was read but no usable key
  // followed.
  struct Case {
    const char* what;
    std::string text;
    uint32_t code;
    const char* message = nullptr;  // the start of the error's text
  } cases[] = {
      {"no certificate", Pki("user.key"), 0x303EB,
       "No client certificate could be read from the standard input"},
      {"no key", Pki("user.pem"), 0x303F0, "No private key could be read from the standard input"},
      {"another certificate's key", Pki("user.pem") + Pki("admin.key"), 0x303EB,
       "The private key does not belong to the client certificate (key values mismatch)."},
      {"empty text", "", 0x303EB},
      {"garbage", std::string(3000, 'x'), 0x303EB},
      {"cut certificate",
       Pki("user.pem").substr(0, Pki("user.pem").size() / 2) + "\n" + Pki("user.key"), 0x303EB},
      {"cut key", Pki("user.pem") + Pki("user.key").substr(0, 60), 0x303F0},
  };
  // In the "cut certificate" row the added line break puts the key's BEGIN marker on a line of its
  // own, so the key stays well formed and the cut certificate is the only damage. The "cut key"
  // row keeps just the first 60 characters, which leaves the key without its END marker.
  for (const Case& c : cases) {
    auto file = MemoryFileOf(c.text);
    try {
      LoadCertificate(*file);
      // Reached only when the load returned, which is a failure for every row.
      ADD_FAILURE() << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.what;
      const std::string text = Common::ToUtf8(e.Text());
      if (c.message != nullptr) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the message is left free.
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << c.what << ": " << text;
      }
    }
  }
}

// OpenSSL's default passphrase callback asks on the terminal, which would stall a program running
// unattended. The refusal has the same code as a missing key.
TEST(LoadCertificate, AnEncryptedKeyIsRefusedWithoutAPrompt) {
  const TestSupport::TempDir dir("ov_enc_key");
  const std::string out = dir / "key.pem";
  // Standard input comes from /dev/null so that the tool cannot wait for an answer, and the single
  // quotes keep paths with spaces whole.
  const std::string command = "openssl pkey -in '" + SimTest::Pki() +
                              "/user.key' -aes128 -passout pass:secret -out '" + out +
                              "' </dev/null 2>/dev/null";
  ASSERT_EQ(system(command.c_str()), 0);
  const std::string key = ReadText(out);
  // Guards the test itself: if the tool had written a plain key, the check below would say nothing
  // about encrypted ones.
  ASSERT_NE(key.find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(LoadError(Pki("user.pem") + key), 0x303F0u);
}

// One row of the identity table. The fields after the error code are left null in rows that expect
// a refusal, because the loop skips the comparisons once ParseCert has thrown.
struct Identity {
  const char* certificate;
  uint32_t error;  // 0: parsed; the rest only for certificates parsed
  const char16_t* brand = nullptr;
  const char16_t* user = nullptr;
  const char16_t* subaccount = nullptr;
  const char16_t* email = nullptr;
  bool admin = false;
};

// The enterprise row shows how a common name is split: "1234#alice::team" gives brand 1234 before
// the "#", user alice between "#" and "::", and subaccount team after it.
TEST(ParseCert, IdentityOfEachSubjectVariant) {
  const Identity table[] = {
      {"user", 0, u"", u"", u"", u"alice@example.com", false},
      {"enterprise", 0, u"1234", u"alice", u"team", u"", false},
      {"enterprise_nosub", 0, u"1234", u"bob", u"", u"", false},
      {"admin", 0, u"", u"", u"", u"", true},
      {"admin_un", 0, u"", u"", u"", u"", true},
      {"unstructured", 0, u"", u"bob", u"sub1", u"", false},
      {"user_rsa", 0, u"", u"", u"", u"", false},
      {"bad_brand", 0x4000E},
      {"no_cn", 0x4000E},
  };
  for (const Identity& want : table) {
    SCOPED_TRACE(want.certificate);
    std::unique_ptr<Network::CertificateObject> certificate = PkiCertificate(want.certificate);
    // Declared outside the try block so that the comparisons after it can read the result.
    ClientInfo info;
    try {
      info = ParseCert(*certificate);
      // Together with the code check in the handler this catches both surprises: a certificate
      // that parses although a refusal was expected, and one that is refused although the row has
      // error 0.
      EXPECT_EQ(want.error, 0u);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), want.error);
      EXPECT_EQ(Common::ToUtf8(error.Text()), "The operation is not supported.");
      continue;
    }
    EXPECT_EQ(info.brand, want.brand);
    EXPECT_EQ(info.user, want.user);
    EXPECT_EQ(info.subaccount, want.subaccount);
    EXPECT_EQ(info.email, want.email);
    EXPECT_EQ(info.admin, want.admin);
  }
}

// The capture must exist before ParseCert runs, since events traced earlier are not collected. The
// parsed result is dropped; only the trace matters here.
TEST(ParseCert, IdentityIsTraced) {
  testing_network::TraceCapture capture;
  ParseCert(*PkiCertificate("enterprise"));
  for (const char* line :
       {"Subject = '/O=Orvane Test/CN=1234#alice::team'", "CommonName = '1234#alice::team'",
        "UnstructuredName = ''", "UnstructuredAddress = ''", "Brand = '1234'", "User = 'alice'",
        "Subaccount = 'team'", "AdminMode = 'false'"})
    EXPECT_EQ(capture.Find(line).size(), 1u) << line;
}

// In "/CN=bob/O=Org, Inc" the value starts after "CN=" and runs to the comma, giving "bob/O=Org";
// the slash would end it only if no comma followed. The long name commonName is not taken for CN,
// and a value such as "1234#a::b" comes back whole, since splitting it is left to ParseCert.
TEST(SubjectField, ValueEndsAtTheNextCommaElseTheNextSlash) {
  struct Case {
    const char16_t* subject;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {u"/O=Org/CN=alice/emailAddress=a@b", u"CN", u"alice"},
      {u"/O=Org/CN=alice/emailAddress=a@b", u"emailAddress", u"a@b"},
      {u"/O=Org/CN=alice/emailAddress=a@b", u"Email", u""},
      {u"/CN=bob/O=Org, Inc", u"CN", u"bob/O=Org"},  // a later "," wins over "/"
      {u"/CN=", u"CN", u""},
      {u"/O=Org", u"CN", u""},
      {u"/commonName=x/CN=y", u"CN", u"y"},
      {u"/CN=1234#a::b", u"CN", u"1234#a::b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SubjectField(c.subject, c.key), c.value) << Common::ToUtf8(c.subject);
}

// Plain numbers are passed so that the test pins the numeric values of the reasons along with
// their texts. 4 has no text of its own and falls back to "unknown".
TEST(RenewReasons, Texts) {
  EXPECT_STREQ(RenewReasonText(0), "certificate expired");
  EXPECT_STREQ(RenewReasonText(1), "certificate revoked");
  EXPECT_STREQ(RenewReasonText(2), "server doesn't trust our certificate (unknown ca)");
  EXPECT_STREQ(RenewReasonText(3), "certificate quota exceeded");
  EXPECT_STREQ(RenewReasonText(4), "unknown");
}

// Plays the server's rejection that led to a renewal. Its code 0x30412 is what the tests look for
// when the accessor gives up and passes the original error on as the cause.
Common::Error Rejection() {
  return Common::Error(0x30412, "SSL connection has failed.", OV_PLACE("Rejection"));
}

// The error an accessor's Renew throws; empty when it returns.
Common::Error RenewError(CertStorageAccessor& accessor,
                         const std::shared_ptr<Network::CertificateObject>& used,
                         RenewReason reason) {
  try {
    accessor.Renew(used, reason, Rejection());
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The chain ends in the storage's own refusal, 0x4000E, and not in the rejection that started the
// renewal.
TEST(CertStorageAccessor, TheDummyStorageCannotRenew) {
  CertStorageAccessor accessor(MakeDummyCertificateStorage(PkiCertificate("user")));
  auto first = accessor.Get();
  EXPECT_EQ(accessor.Get(), first);  // cached
  Common::Error error = RenewError(accessor, first, kRenewCertificateExpired);
  EXPECT_EQ(client_test::Chain(error), (std::vector<uint32_t>{0x2030010, 0x4000E}));
  EXPECT_EQ(Common::ToUtf8(error.Text()),
            "Failed to renew certificate, reason is \"certificate expired\"");
  EXPECT_EQ(accessor.Get(), first);  // a failed renewal keeps the certificate
  // A certificate that is no longer current renews nothing.
  auto other = std::shared_ptr<Network::CertificateObject>(PkiCertificate("user"));
  // This object holds the same certificate as the cached one but is a different pointer, so being
  // current is a matter of identity, not content. No error comes back although this storage
  // refuses renewals, which shows that it was not asked.
  EXPECT_TRUE(RenewError(accessor, other, kRenewCertificateExpired).Empty());
}

// Follows one accessor through its renewals. The storage moves one step along its list with each
// successful Renew, and the order of the calls matters, because the accessor remembers the reason
// of a renewal until that reason is confirmed.
TEST(CertStorageAccessor, ARenewedCertificateRejectedAgainEndsTheRenewals) {
  testing_network::TraceCapture capture;
  // The accessor takes ownership of the storage, so the counts are shared to let the test watch
  // the Renew calls from outside.
  auto counts = std::make_shared<client_test::CountingCertificateStorage::Counts>();
  CertStorageAccessor accessor(std::make_unique<client_test::CountingCertificateStorage>(
      std::vector<std::string>{"user", "user_rsa", "unstructured"}, counts));
  auto first = accessor.Get();
  EXPECT_EQ(Subject(*first), "/O=Orvane Test/CN=alice/emailAddress=alice@example.com");
  EXPECT_TRUE(RenewError(accessor, first, kRenewCertificateExpired).Empty());
  EXPECT_EQ(capture
                .Find("Requesting to renew certificate due to 'certificate expired' reason, "
                      "original error is " +
                      ErrorText(Rejection()))
                .size(),
            1u);
  // Two connections that saw the same rejection renew once.
  EXPECT_TRUE(RenewError(accessor, first, kRenewCertificateExpired).Empty());
  // The second call passed the certificate that had already been replaced, so the storage saw one
  // renewal, not two.
  EXPECT_EQ(counts->renewals.size(), 1u);
  auto second = accessor.Get();
  EXPECT_EQ(Subject(*second), "/O=Orvane Test/CN=dave");

  // Confirmed for another reason: still unconfirmed for this one.
  accessor.Confirm(second, kRenewCertificateRevoked);
  // The current certificate came from a renewal for expiry, and only revocation was confirmed.
  // Being rejected for expiry again therefore ends in 0x2030011 with the server's error as its
  // cause, and the storage is not asked.
  Common::Error error = RenewError(accessor, second, kRenewCertificateExpired);
  EXPECT_EQ(client_test::Chain(error), (std::vector<uint32_t>{0x2030011, 0x30412}));
  EXPECT_EQ(Common::ToUtf8(error.Text()), "Server rejects renewed certificate");
  EXPECT_EQ(counts->renewals.size(), 1u);

  // The rejected certificate was dropped; after a confirmation the same
  // reason may renew again.
  auto third = accessor.Get();
  // A new object, though the storage has not moved: its index is still 1, so it loads "user_rsa" a
  // second time.
  EXPECT_NE(third, second);
  // A reason other than the one just refused may renew, which moves the storage to its third and
  // last certificate.
  EXPECT_TRUE(RenewError(accessor, third, kRenewQuotaExceeded).Empty());
  auto fourth = accessor.Get();
  // Without this confirmation the next renewal for the same reason would be refused, as it was for
  // the second certificate.
  accessor.Confirm(fourth, kRenewQuotaExceeded);
  EXPECT_TRUE(RenewError(accessor, fourth, kRenewQuotaExceeded).Empty());
  // Three renewals reached the storage; the repeated call with the old certificate and the refused
  // one left no entry.
  EXPECT_EQ(counts->renewals, (std::vector<RenewReason>{kRenewCertificateExpired,
                                                        kRenewQuotaExceeded, kRenewQuotaExceeded}));
}

// Throws on every request for a certificate. Renew can stay empty because the test calls nothing
// but Get.
class FailingStorage : public Client::CertificateStorage {
 public:
  std::unique_ptr<Network::CertificateObject> GetCertificate() override {
    throw Common::Error(0x40011, u"not there", OV_PLACE("GetCertificate"));
  }
  void Renew(RenewReason) override {}
};

TEST(CertStorageAccessor, AStorageWithoutCertificateFailsGet) {
  CertStorageAccessor accessor(std::make_unique<FailingStorage>());
  try {
    accessor.Get();
    ADD_FAILURE() << "Get did not fail";
  } catch (const Common::Error& error) {
    // The accessor wraps the storage's error in its own: 0x203000F is outermost and 0x40011 stays
    // readable as the cause.
    EXPECT_EQ(client_test::Chain(error), (std::vector<uint32_t>{0x203000F, 0x40011}));
    EXPECT_EQ(Common::ToUtf8(error.Text()), "Failed to get certificate");
  }
}

}  // namespace
