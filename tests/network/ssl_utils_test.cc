// TLS utilities: OpenSSL's error queue as cause chains with the packed error
// code, the BIO over a random-access file (lines for the PEM reader, plain
// reads for OpenSSL 3's key decoder), key-type mapping and hexadecimal text.
#include "network/tls/ssl_utils.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "certificate_text.h"
#include "common/error.h"
#include "file/memory_file.h"
#include "network/tls/ssl_error.h"
#include "tls_support.h"

namespace {

using testing_tls::MemoryFileOf;

// OpenSSL keeps raised errors in a per-thread queue that gives the oldest first. The first one
// raised therefore becomes the direct cause of the result, and each newer one hangs below it as
// the cause of the one before.
TEST(RaiseSslErrorTest, ChainsTheQueueOldestFirstAndEmptiesIt) {
  ERR_clear_error();
  // The format and its argument become the entry's data text, so "first %d" with 1 is expected
  // back as "first 1" in the Data parameter.
  ERR_raise_data(ERR_LIB_SSL, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, "first %d", 1);
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  Common::Error base(0x30412, "SSL connection has failed.", OV_PLACE("Test"));
  base.SetCause(Common::Error(0x1, OV_PLACE("Test")));  // dropped
  Common::Error e = Network::RaiseSslError(base);

  EXPECT_EQ(e.Code(), 0x30412u);
  EXPECT_EQ(e.Text(), u"SSL connection has failed.");
  Common::Error older = e.Cause();
  ASSERT_EQ(older.Code(), 0x30411u);
  EXPECT_EQ(older.Record()->NumberParam("SSLErrorCode"), 0x14000415u);  // lib 20, reason 1045
  EXPECT_STREQ(older.Record()->NarrowParam("Data"), "first 1");
  EXPECT_NE(std::string(older.Record()->NarrowParam("ErrorString")).find("certificate expired"),
            std::string::npos);
  EXPECT_NE(older.Record()->NumberParam("Line"), 0u);
  EXPECT_NE(std::string(older.Record()->NarrowParam("File")), "");
  EXPECT_EQ(older.Text(), u"sslv3 alert certificate expired");
  Common::Error newer = older.Cause();
  ASSERT_EQ(newer.Code(), 0x30411u);
  // The same packing as for the older entry: library 11 in the top byte and reason 101 give
  // 0x0B000065.
  EXPECT_EQ(newer.Record()->NumberParam("SSLErrorCode"),
            (uint64_t{ERR_LIB_X509} << 24) | X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // This entry was raised without data, and the parameter is then an empty string rather than a
  // null pointer, which the string comparison would report as a mismatch.
  EXPECT_STREQ(newer.Record()->NarrowParam("Data"), "");
  EXPECT_TRUE(newer.Cause().Empty());
  // The original base keeps its own cause; the queue is empty now.
  EXPECT_EQ(base.Cause().Code(), 0x1u);
  // The first call consumed both entries. With nothing queued the result has no cause at all, so
  // old failures cannot show up under a later error.
  Common::Error again = Network::RaiseSslError(Common::Error(0x30412, OV_PLACE("Test")));
  EXPECT_TRUE(again.Cause().Empty());
}

TEST(RaiseSslErrorTest, PackedCodeUsesTheOldLayout) {
  // OpenSSL 3 packs the library at bit 23; callers decode library = bits 24-31.
  unsigned long e = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_UNKNOWN_CA);
  // OpenSSL 3 gives 20 << 23 | 1048 = 0x0A000418 here. Repacked with the library at bit 24 it is
  // 20 << 24 | 1048 = 0x14000418, and the reason bits stay as they are.
  EXPECT_EQ(Network::PackSslErrorCode(e), 0x14000418u);
  EXPECT_EQ(Network::PackSslErrorCode(e) >> 24, 20u);
  EXPECT_EQ(Network::PackSslErrorCode(e) & 0xFFF, 1048u);
}

TEST(GetSslErrorsTest, TextOfTheQueueOrNothing) {
  // The queue belongs to the thread and outlives a test, so entries left by an earlier one would
  // break the empty case below.
  ERR_clear_error();
  // An empty queue gives an empty error even though a message was passed; the message alone is not
  // reported.
  EXPECT_TRUE(Network::GetSslErrors("Nothing").Empty());
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  Common::Error e = Network::GetSslErrors("Reading failed");
  EXPECT_EQ(e.Code(), 0x30411u);
  // The iterators below must come from one string object, hence the named copy. Narrowing
  // character by character is enough because the expected text is ASCII.
  const WString wide = e.Text();
  std::string text(wide.begin(), wide.end());
  // Searching backwards from position 0 can only match at the start, so this checks the prefix:
  // the caller's message, a colon, then each entry on a line of its own.
  EXPECT_EQ(text.rfind("Reading failed: \nerror:", 0), 0u) << text;
  EXPECT_NE(text.find("no start line\n"), std::string::npos) << text;
  // Collecting the text also empties the queue, as raising does.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(RiFileBioTest, GetsReturnsOneLineAtATime) {
  auto file = MemoryFileOf("a\nb");
  std::shared_ptr<BIO> bio = Network::CreateRiFileBio(*file);
  ASSERT_TRUE(bio);
  char buffer[64];
  // The count includes the newline, which stays in the text, but not the terminating zero.
  EXPECT_EQ(BIO_gets(bio.get(), buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "a\n");
  // A relative seek by 0 only reports the position. It stands right after the line returned, so
  // the BIO has not read ahead; a caller that moves the file itself relies on this.
  EXPECT_EQ(file->SeekRel(0), 2);
  EXPECT_EQ(BIO_gets(bio.get(), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "b");
  EXPECT_EQ(BIO_gets(bio.get(), buffer, sizeof buffer), 0);
  // A line longer than the buffer comes in pieces; a zero byte ends the text.
  auto long_line = MemoryFileOf(std::string("abcdefgh\n") + std::string(1, '\0') + "x");
  bio = Network::CreateRiFileBio(*long_line);
  // The size of 5 includes the terminator, leaving room for four characters. The next call goes on
  // at "e" and returns the rest of the line with its newline.
  EXPECT_EQ(BIO_gets(bio.get(), buffer, 5), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(BIO_gets(bio.get(), buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "efgh\n");
  // The line starts with the zero byte, so its text is empty and the call returns 0 as at the end
  // of the file, although an "x" follows.
  EXPECT_EQ(BIO_gets(bio.get(), buffer, sizeof buffer), 0);
}

// The storage client reads the certificate and then, after moving the file
// back to 0, the key through this BIO with OpenSSL 3's decoders.
TEST(RiFileBioTest, OpenSslReadsCertificateAndKeyThroughIt) {
  const auto& pki = testing_tls::Pki::Get();
  for (const char* name : {"client", "client_rsa"}) {
    SCOPED_TRACE(name);
    std::string bundle = testing_tls::ReadText(pki.Path(std::string(name) + ".pem")) +
                         testing_tls::ReadText(pki.Path(std::string(name) + ".key"));
    auto file = MemoryFileOf(bundle);
    std::shared_ptr<BIO> bio = Network::CreateRiFileBio(*file);
    ERR_clear_error();
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, Network::RefusePassPhrase, nullptr);
    ASSERT_NE(certificate, nullptr);
    // The key reader now meets the certificate first and has to skip that block to find the key
    // behind it.
    file->Seek(0);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, Network::RefusePassPhrase, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(certificate, key), 1);
    // Reading must leave nothing queued even when it succeeds, otherwise a later RaiseSslError
    // would chain entries that have nothing to do with its failure.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
}

TEST(RiFileBioTest, EncryptedKeyFailsWithoutAskingForAPassPhrase) {
  const auto& pki = testing_tls::Pki::Get();
  for (const char* name : {"client_rsa_trad_enc.key", "client_pkcs8_enc.key"}) {
    SCOPED_TRACE(name);
    auto file = MemoryFileOf(testing_tls::ReadText(pki.Path(name)));
    std::shared_ptr<BIO> bio = Network::CreateRiFileBio(*file);
    // Without a callback OpenSSL would fall back to its own, which prompts on the terminal and
    // would block an unattended process. The refusing callback makes the read fail with null
    // instead.
    EXPECT_EQ(PEM_read_bio_PrivateKey(bio.get(), nullptr, Network::RefusePassPhrase, nullptr),
              nullptr);
    ERR_clear_error();
  }
}

TEST(KeyTypeTest, MapsBothWays) {
  // Two numbers share each of RSA and DSA, so the way back is not an exact inverse: 2 becomes
  // EVP_PKEY_RSA, which maps back to 1, and 4 comes back as 3.
  EXPECT_EQ(Network::KeyType2EVP(1), EVP_PKEY_RSA);
  EXPECT_EQ(Network::KeyType2EVP(2), EVP_PKEY_RSA);
  EXPECT_EQ(Network::KeyType2EVP(3), EVP_PKEY_DSA);
  EXPECT_EQ(Network::KeyType2EVP(4), EVP_PKEY_DSA);
  EXPECT_EQ(Network::KeyType2EVP(5), EVP_PKEY_DH);
  EXPECT_EQ(Network::KeyType2EVP(6), EVP_PKEY_EC);
  EXPECT_EQ(Network::EVP2KeyType(EVP_PKEY_RSA), 1u);
  EXPECT_EQ(Network::EVP2KeyType(EVP_PKEY_DSA), 3u);
  EXPECT_EQ(Network::EVP2KeyType(EVP_PKEY_DH), 5u);
  EXPECT_EQ(Network::EVP2KeyType(EVP_PKEY_EC), 6u);
  // 0 and 7 lie just outside the valid range of 1 to 6, and the last value does not fit in 32
  // bits.
  for (uint64_t bad : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 32}) {
    try {
      Network::KeyType2EVP(bad);
      // Reached only if the call did not throw; it names the value and lets the loop go on.
      ADD_FAILURE() << bad;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x303FCu);
    }
  }
  // A type without a number of its own throws too, rather than giving some default number.
  EXPECT_THROW(Network::EVP2KeyType(EVP_PKEY_ED25519), Common::Error);
}

TEST(DecodeTest, BadBytesGiveNull) {
  const uint8_t garbage[] = {0x30, 0x82, 0xFF, 0xFF, 0x01, 0x02};
  EXPECT_EQ(Network::DecodeX509(garbage, sizeof garbage), nullptr);
  EXPECT_EQ(Network::DecodeX509(nullptr, 0), nullptr);
  const uint8_t rsa_garbage[] = {1, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x03, 0x02, 0x01};
  EXPECT_EQ(Network::DecodePrivateKey(rsa_garbage, sizeof rsa_garbage), nullptr);
  // Cutting the length to 8 leaves nothing after the leading type number, and that also gives null
  // rather than an exception.
  EXPECT_EQ(Network::DecodePrivateKey(rsa_garbage, 8), nullptr);
  const uint8_t bad_type[] = {9, 0, 0, 0, 0, 0, 0, 0, 0x30};
  // The two kinds of bad input differ: undecodable key bytes return null, while a leading type
  // number outside 1 to 6 throws. Callers have to handle both.
  EXPECT_THROW(Network::DecodePrivateKey(bad_type, sizeof bad_type), Common::Error);
  ERR_clear_error();
}

TEST(HexUpperTest, TwoDigitsPerByte) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  // Two digits for each of four bytes plus the terminating zero, which HexUpper writes itself.
  char out[9];
  Network::HexUpper(bytes, 2, out);
  EXPECT_STREQ(out, "0AFF");
  // Leading zeros are kept, so 0x0A gives "0A" and 0x00 gives "00", and 0x5c comes out in upper
  // case.
  Network::HexUpper(bytes, 4, out);
  EXPECT_STREQ(out, "0AFF005C");
}

}  // namespace
