// The CA file named by QUANDOR_TLS_CA_FILE: each way it can be unusable is
// named with the file and its reason, checked before anything connects,
// and a usable file (the test CA) passes.
#include "network/tls/trust_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tls_support.h"

namespace {

namespace fs = std::filesystem;
using testing_tls::Pki;

// Cuts each character to a single char, which keeps ASCII paths and messages intact but would
// mangle anything beyond them.
std::string NarrowTrust(const WString& w) {
  return std::string(w.begin(), w.end());
}

struct Case {
  const char* what;
  const char* reason;  // in the error's text; null: the file loads
};

TEST(TrustFile, EachUnusableFileIsNamedWithItsReason) {
  TestSupport::TempDir dir;
  const fs::path root = dir.path();
  // The temporary stream is destroyed at the end of its statement, so the text is flushed to disk
  // before the path is returned.
  const auto spill = [&](const char* name, const std::string& text) {
    std::ofstream(root / name, std::ios::binary) << text;
    return (root / name).string();
  };
  const std::string missing = (root / "missing.pem").string();
  const std::string folder = (root / "folder").string();
  fs::create_directory(folder);
  const std::string fifo = (root / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears. This case would therefore
  // hang, not just fail, if the check opened the path in blocking mode before looking at its type.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = spill("empty.pem", "");
  const std::string garbage = spill("garbage.pem", "not a certificate\n");
  // Valid PEM with the wrong kind of block: it shows that the check looks for a certificate and
  // not merely for PEM markers.
  const std::string key_only =
      spill("key.pem", testing_tls::ReadText(Pki::Get().Path("client.key")));
  const struct {
    std::string path;
    Case expected;
  } cases[] = {
      {missing, {"missing", "No such file or directory"}},
      {folder, {"a folder", "it is not a regular file"}},
      {fifo, {"a pipe without a writer", "it is not a regular file"}},
      {"/dev/null", {"a device", "it is not a regular file"}},
      {empty, {"empty", "it holds no certificate in PEM form"}},
      {garbage, {"not PEM", "it holds no certificate in PEM form"}},
      {key_only, {"a key, no certificate", "it holds no certificate in PEM form"}},
      {Pki::Get().Path("ca.pem"), {"the test CA", nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.what);
    // The last argument makes setenv overwrite, so each round replaces the path left by the round
    // before.
    setenv("QUANDOR_TLS_CA_FILE", c.path.c_str(), 1);
    const Common::Error e = Network::CheckTrustFile();
    if (c.expected.reason == nullptr) {
      EXPECT_TRUE(e.Empty()) << NarrowTrust(e.Text());
      continue;
    }
    // An assertion rather than an expectation, because the record of the error is dereferenced
    // below.
    ASSERT_FALSE(e.Empty());
    EXPECT_EQ(e.Code(), 0x30406u);
    const std::string text = NarrowTrust(e.Text());
    EXPECT_NE(text.find("The CA file " + c.path + " named by QUANDOR_TLS_CA_FILE"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.expected.reason), std::string::npos) << text;
    // The path also travels as a parameter of the error record, so it can be read without parsing
    // the message.
    EXPECT_EQ(NarrowTrust(e.Record()->WideParam("path")), c.path);
  }
  // With the variable unset there is no file to check, and that is not an error.
  unsetenv("QUANDOR_TLS_CA_FILE");
  EXPECT_TRUE(Network::CheckTrustFile().Empty());
  setenv("QUANDOR_TLS_CA_FILE", "", 1);
  EXPECT_TRUE(Network::CheckTrustFile().Empty());
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run after this one.
  unsetenv("QUANDOR_TLS_CA_FILE");
}

}  // namespace
