// Storage files through the whole client: the facade's root over pooled TLS
// connections with the handshake and the I/O deadlines, a lock journal in a
// local directory, and transfers that run into the sample time-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client_support.h"
#include "file/posix_dir.h"
#include "storage/client.h"
#include "storage/storage_dir.h"
#include "storage_account.h"

namespace {

using namespace QStorage;
using storage_test::Pattern;
using storage_test::ReadAll;
using storage_test::SameBytes;
using storage_test::WriteAll;

class ClientFilesTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& options, Settings settings) {
    sim = std::make_unique<SimTest::Sim>(options);
    ASSERT_NE(sim->port(), 0);
    journal = SimTest::MakeTempDir("client_files_journal");
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    ServerEndpoint endpoint;
    endpoint.address = "127.0.0.1";
    endpoint.port = sim->port();
    endpoint.connectionMethod = Network::CreateDirectConnection();
    std::unique_ptr<Network::CertificateObject> certificate = client_test::PkiCertificate("user");
    const ClientInfo info = ParseCert(*certificate);
    client = Make(endpoint, info, MakeDummyCertificateStorage(std::move(certificate)), settings,
                  std::make_unique<posix_dir>(journal), nullptr);
    root = client->OpenRoot();
    ASSERT_TRUE(root);
  }
  void TearDown() override {
    root.reset();
    client.reset();
    if (!journal.empty()) std::filesystem::remove_all(journal);
  }
  std::unique_ptr<rio_dir> Box() {
    std::unique_ptr<rio_dir> box(root->OpenDir(u"box"));
    EXPECT_TRUE(box);
    return box;
  }
  // The commands of this client's journal, in order.
  std::vector<std::string> JournalCommands() const {
    std::vector<std::string> commands;
    for (const auto& e : std::filesystem::directory_iterator(journal)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        commands.push_back(line.substr(0, line.find('\t')));
    }
    return commands;
  }

  static Settings Quick() {
    Settings s;
    s.maxRetries = 2;
    s.retryDelayMs = 10;
    return s;
  }

  std::unique_ptr<SimTest::Sim> sim;
  std::string journal;
  std::shared_ptr<Client> client;
  std::unique_ptr<rio_dir> root;
};

TEST_F(ClientFilesTest, FilesGoUpAndComeBackWithTheirLocksJournalled) {
  Start({}, Quick());
  const std::string data = Pattern(1500000, 9);
  {
    auto box = Box();
    std::unique_ptr<rio_file> f(box->Create(u"backup.ybk", false, nullptr));
    ASSERT_TRUE(f) << std::hex << box->error.Code();
    ASSERT_EQ(WriteAll(*f, data), 0u);
    f->Flush();
    ASSERT_FALSE(f->InError()) << std::hex << f->error.Code();
  }
  {
    auto box = Box();
    std::unique_ptr<ri_file> f(box->OpenI(u"backup.ybk", false));
    ASSERT_TRUE(f) << std::hex << box->error.Code();
    EXPECT_TRUE(SameBytes(ReadAll(*f, 262144), data));
  }
  // Created exclusive, lowered to normal at the commit, released; then the
  // reader's shared lock taken and released.
  EXPECT_EQ(JournalCommands(),
            (std::vector<std::string>{"LOCK", "LOCK", "UNLOCK", "LOCK", "UNLOCK"}));
  // Requests shared pooled connections.
  EXPECT_LT(sim->Stat("connections"), sim->Stat("requests"));
}

TEST_F(ClientFilesTest, ReadStreamThatMissesTheSampleDeadlineIsReadAgain) {
  Settings s = Quick();
  s.sampleTimeoutMs = 300;
  Start({"--fault", "method=ReadFile,nth=1,sample-delay=3000"}, s);
  const std::string data = Pattern(100000, 10);
  {
    std::unique_ptr<rio_file> f(Box()->Create(u"f", true, nullptr));
    ASSERT_TRUE(f);
    ASSERT_EQ(WriteAll(*f, data), 0u);
    f->Flush();
    ASSERT_FALSE(f->InError());
  }
  testing_network::TraceCapture capture;
  std::unique_ptr<ri_file> f(Box()->OpenI(u"f", true));
  ASSERT_TRUE(f);
  EXPECT_TRUE(SameBytes(ReadAll(*f), data));
  EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
  EXPECT_EQ(capture.Find("Retrying input stream error").size(), 1u);
  // The late stream, the one read again, and the one that finds the end.
  EXPECT_EQ(sim->Stat("method.ReadFile"), 3);
}

// The gateway took every sample but its final status came too late: the
// file reopens a stream, finds the gateway holding everything, and sends
// nothing twice.
TEST_F(ClientFilesTest, UploadWhoseCommitTimesOutIsNotSentTwice) {
  Settings s = Quick();
  s.sampleTimeoutMs = 300;
  Start({"--fault", "method=AppendFile,nth=1,sample-delay=3000"}, s);
  const std::string head = Pattern(1000, 11), tail = Pattern(200000, 12);
  std::unique_ptr<rio_file> f(Box()->Create(u"f", true, nullptr));
  ASSERT_TRUE(f);
  ASSERT_EQ(WriteAll(*f, head), 0u);
  f->Flush();
  ASSERT_FALSE(f->InError());
  ASSERT_EQ(WriteAll(*f, tail), 0u);
  f->Flush();
  EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
  EXPECT_EQ(f->Size(), static_cast<int64_t>(head.size() + tail.size()));
  f.reset();
  std::unique_ptr<ri_file> r(Box()->OpenI(u"f", true));
  ASSERT_TRUE(r);
  EXPECT_TRUE(SameBytes(ReadAll(*r), head + tail));
  EXPECT_EQ(sim->Stat("method.AppendFile"), 2);
}

}  // namespace
