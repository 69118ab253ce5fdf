// The client facade: the brand check of Make, the TLS settings it builds,
// the settings and counters it hands out, the account root over the
// gateway with the lock journal, and shutdown.
#include "storage/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_support.h"
#include "common/text_conversion.h"
#include "file/dir.h"
#include "file/posix_dir.h"
#include "network/tls/certificate.h"

namespace {

using namespace QStorage;

// What one call of Make left behind. client stays null when Make throws, and error then holds what
// was thrown. tasks is also given to the client, so a test can look at the task manager after the
// client has used it.
struct Made {
  std::shared_ptr<Client> client;
  std::shared_ptr<client_test::RecordingTaskManager> tasks;
  Common::Error error;
};

Made MakeClient(const ClientInfo& info, const Settings& settings = Settings()) {
  Made made;
  made.tasks = std::make_shared<client_test::RecordingTaskManager>();
  ServerEndpoint endpoint;
  // The address only fills the endpoint: the tests built on this helper never ask the client for a
  // connection.
  endpoint.address = "127.0.0.1";
  endpoint.port = 1;
  endpoint.connectionMethod = Network::CreateDirectConnection();
  try {
    made.client =
        Make(endpoint, info, MakeDummyCertificateStorage(client_test::PkiCertificate("user")),
             settings, nullptr, made.tasks);
    // Make empties the connection method of the endpoint it is given, so an endpoint serves for
    // one client. A second client needs a newly filled one.
    EXPECT_FALSE(endpoint.connectionMethod);  // taken over
  } catch (const Common::Error& error) {
    // A Common::Error is kept for the test to compare; an exception of another type passes through
    // and fails the test.
    made.error = error;
  }
  return made;
}

TEST(ClientFacade, BrandMustBeANumberFrom1To9999) {
  // The cases sit on both sides of the limits: 1 and 9999 pass, 0 and 10000 do not. An empty brand
  // is accepted, and "12x" shows that leading digits are not enough.
  struct Case {
    const char16_t* brand;
    bool accepted;
  } cases[] = {{u"", true},       {u"1", true},    {u"9999", true}, {u"0", false},
               {u"10000", false}, {u"abc", false}, {u"12x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::ToUtf8(c.brand));
    ClientInfo info;
    info.brand = c.brand;
    Made made = MakeClient(info);
    EXPECT_EQ(made.client != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(made.error.Code(), 0x4000Eu);
      EXPECT_EQ(Common::ToUtf8(made.error.Text()), "The operation is not supported.");
    }
  }
}

TEST(ClientFacade, TlsSettingsNameTheGatewayWithItsPort) {
  Network::SSLSettings tls = MakeTlsSettings("gw.example", 443);
  // The port is part of the host text. The root test below finds the same form, address and port,
  // in the server name that the gateway received.
  EXPECT_EQ(tls.host, "gw.example:443");
  EXPECT_EQ(tls.policy, Network::CertificatePolicy::Mutual);
  EXPECT_EQ(tls.cipherMode, Network::CipherMode::DheRsaAes);
  EXPECT_EQ(tls.aes256First, 0);
  EXPECT_TRUE(tls.certificatePath.empty());
  EXPECT_FALSE(tls.certificate);  // taken from the certificate storage per connection
  ASSERT_TRUE(tls.checkCallback);
  EXPECT_FALSE(tls.checkCallback->IsActive());
}

TEST(ClientFacade, SettingsAndCountersComeFromTheClient) {
  Settings settings;
  // Zero is the value that a "not set, use the default" rule would replace, so reading it back
  // shows that no such rule applies.
  settings.maxRetries = 0;
  settings.appendRetryBufferBytes = 0;
  Made made = MakeClient(ClientInfo(), settings);
  ASSERT_TRUE(made.client);
  // The caller's record is used whole, nothing replaced by defaults.
  EXPECT_EQ(made.client->GetSettings().maxRetries, 0u);
  EXPECT_EQ(made.client->GetSettings().appendRetryBufferBytes, 0u);
  settings.retryDelayMs = 5;
  made.client->SetSettings(settings);
  EXPECT_EQ(made.client->GetSettings().retryDelayMs, 5u);
  Statistics s = made.client->TakeStatistics();
  EXPECT_EQ(s.bytesRead + s.bytesWritten, 0u);
  EXPECT_EQ(made.client->GetRetryingRequestCount(), 0u);
}

TEST(ClientFacade, ShutdownReleasesTheDelayedTasks) {
  Made made = MakeClient(ClientInfo());
  ASSERT_TRUE(made.client);
  // The client is still alive when the flag is checked, so the release comes from Shutdown and not
  // from the destructor.
  made.client->Shutdown(Common::Error(0x4000F, u"The operation was canceled.", OV_PLACE("Test")));
  EXPECT_TRUE(made.tasks->released);
}

TEST(ClientFacade, TheRootOfTheAccountIsADirectoryOverTheGateway) {
  SimTest::Sim sim({});
  setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
  const std::string journal = SimTest::MakeTempDir("client_journal");
  auto tasks = std::make_shared<client_test::RecordingTaskManager>();
  ServerEndpoint endpoint;
  endpoint.address = "127.0.0.1";
  endpoint.port = sim.port();
  endpoint.connectionMethod = Network::CreateDirectConnection();
  std::unique_ptr<Network::CertificateObject> certificate = client_test::PkiCertificate("user");
  // The account data must be read before the Make call below, which moves the certificate into its
  // storage.
  const ClientInfo info = ParseCert(*certificate);
  std::shared_ptr<Client> client =
      Make(endpoint, info, MakeDummyCertificateStorage(std::move(certificate)), Settings(),
           std::make_unique<posix_dir>(journal), tasks);
  // The journal of this client is open in the directory.
  size_t journals = 0;
  // The comparison adds 1 for each file with the extension and 0 for others. It is counted while
  // the client lives and has its journal open.
  for (const auto& entry : std::filesystem::directory_iterator(journal))
    journals += entry.path().extension() == ".lockstorage";
  EXPECT_EQ(journals, 1u);

  std::unique_ptr<rio_dir> root = client->OpenRoot();
  ASSERT_TRUE(root);
  // The drive size is the account's quota, asked over a lent connection.
  uint64_t total = 0, free = 0, available = 0;
  root->GetDriveSize(total, free, available);
  // One connection in total up to here: making the client and opening the root cost no further
  // one.
  EXPECT_EQ(sim.Stat("method.GetQuota"), 1);
  EXPECT_EQ(sim.Stat("connections"), 1);
  EXPECT_EQ(sim.Stats()["last_sni"], "127.0.0.1:" + std::to_string(sim.port()));
  Statistics s = client->TakeStatistics();
  EXPECT_EQ(s.connectionsSucceeded, 1u);
  EXPECT_GE(s.shortRequestsSucceeded, 1u);
  // The root goes before its client, and the client before the directory in which its journal is
  // open.
  root.reset();
  client.reset();
  std::filesystem::remove_all(journal);
}

// The root of an account with a subaccount is "/" followed by the
// subaccount's name, and a file made through it reaches the gateway under
// that subaccount.
TEST(ClientFacade, RootOfASubaccountIsItsNameUnderTheSlash) {
  SimTest::Sim sim({});
  setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
  const struct {
    const char* cert;
    const char16_t* root;
  } cases[] = {{"user", u"/"}, {"unstructured", u"/sub1/"}};
  for (const auto& c : cases) {
    ServerEndpoint endpoint;
    endpoint.address = "127.0.0.1";
    endpoint.port = sim.port();
    endpoint.connectionMethod = Network::CreateDirectConnection();
    std::unique_ptr<Network::CertificateObject> certificate = client_test::PkiCertificate(c.cert);
    const ClientInfo info = ParseCert(*certificate);
    // Neither a journal directory nor a task manager is given; opening the root and making a file
    // work without them.
    std::shared_ptr<Client> client =
        Make(endpoint, info, MakeDummyCertificateStorage(std::move(certificate)), Settings(),
             nullptr, nullptr);
    std::unique_ptr<rio_dir> root = client->OpenRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(WString(root->GetPath()), WString(c.root)) << c.cert;
    // Only the case with a subaccount makes a file, so the log line looked for at the end can come
    // from that case alone.
    if (info.subaccount.empty()) continue;
    // A failed Create gives null and leaves its error in the directory object, hence the code
    // printed from root.
    std::unique_ptr<rio_file> f(root->Create(u"made", false, nullptr));
    EXPECT_TRUE(f) << std::hex << root->error.Code();
  }
  // The gateway is stopped before its log is read, so that the line for the file is already
  // written.
  sim.Stop();
  const std::string log = sim.Log();
  EXPECT_NE(log.find("name=\"made\" suffix=\"sub1\""), std::string::npos) << log;
}

}  // namespace
