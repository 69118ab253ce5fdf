// The TLS client against `openssl s_server`, which requires a client
// certificate from the test CA: data in both directions, the server's verdict
// on missing, foreign and expired client certificates (with the packed
// OpenSSL code the storage client reads), refusal of servers that do not
// verify, Server Name Indication, interruption, cipher modes, the legacy
// setting, the certificate policy and the serialised form.
#include "network/tls/ssl_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>

#include "certificate_text.h"
#include "common/error.h"
#include "file/memory_file.h"
#include "loopback.h"
#include "network/connection_method.h"
#include "network/tls/certificate.h"
#include "network/tls/certificate_loader.h"
#include "network/tls/key_data.h"
#include "network/tls/ssl_socket.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/uri.h"
#include "tls_support.h"
#include "trace_capture.h"

namespace {

using testing_tls::Pki;
using testing_tls::SServer;

// Connects TLS clients to local servers and checks the data, the errors and the traces that
// result. The usual path is ServerArgs for the server's command line, ClientSettings for the
// client, ConnectTcp for the plain socket, then CreateSSLClient, which takes over the socket and
// finishes the handshake before it returns. A refusal therefore arrives as a thrown Common::Error,
// whose chain FirstSslRecord searches. The fixture names the test CA in the environment, so that
// must happen before a client is created. Checks that need no server use DeadSocket. NarrowClient
// keeps only the low byte of each character, enough for the ASCII texts compared here.
std::string NarrowClient(const WString& w) {
  return std::string(w.begin(), w.end());
}

// A certificate object with its key, read from a certificate and a key file.
std::shared_ptr<Network::CertificateObject> LoadClient(const std::string& name) {
  // Certificate and key are joined into one PEM text, so the resulting object holds both; a client
  // whose object lacks the key presents no certificate.
  return testing_tls::CertificateFromPem(testing_tls::ReadText(Pki::Get().Path(name + ".pem")) +
                                         testing_tls::ReadText(Pki::Get().Path(name + ".key")));
}

std::unique_ptr<Network::StreamSocket> ConnectTcp(uint16_t port) {
  std::unique_ptr<Network::StreamSocket> socket;
  Common::Error e = Network::CreateDirectConnection()->ConnectTo("127.0.0.1", port, 10000, socket);
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(e.Empty()) << NarrowClient(e.Text());
  return socket;
}

// The storage client's settings: mutual policy, DHE-RSA-AES mode, "host:port".
Network::SSLSettings ClientSettings(const std::string& client, uint16_t port,
                                    const std::string& host = "localhost") {
  Network::SSLSettings s;
  s.policy = Network::CertificatePolicy::Mutual;
  if (!client.empty()) s.certificate = LoadClient(client);
  s.cipherMode = Network::CipherMode::DheRsaAes;
  // The port stays in the name that is sent to the server: for port 4433 the Server Name
  // Indication reads "localhost:4433", which the first test looks for in the server's output.
  s.host = host + ":" + std::to_string(port);
  return s;
}

std::vector<std::string> ServerArgs(const std::string& server = "server",
                                    std::vector<std::string> extra = {}) {
  const Pki& pki = Pki::Get();
  // The -servername option gives s_server a second context, loaded from -cert2 and -key2. Both
  // pairs name the same files, so the client sees the same certificate whichever context answers.
  // Capital -Verify demands a client certificate, -verify_return_error ends the handshake when
  // that certificate fails, and -rev sends each line back reversed.
  std::vector<std::string> args = {"-cert",
                                   pki.Path(server + ".pem"),
                                   "-key",
                                   pki.Path(server + ".key"),
                                   "-cert2",
                                   pki.Path(server + ".pem"),
                                   "-key2",
                                   pki.Path(server + ".key"),
                                   "-servername",
                                   "localhost",
                                   "-Verify",
                                   "1",
                                   "-CAfile",
                                   pki.Path("ca.pem"),
                                   "-verify_return_error",
                                   "-rev"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The first 0x30411 record of a chain, as the storage client looks for it.
const Common::ErrorRecord* FirstSslRecord(const Common::Error& e) {
  // Walks from the outermost record down through its causes. The result is null when no record has
  // the code, so callers assert it before they read parameters.
  for (const Common::ErrorRecord* r = e.Record(); r != nullptr; r = r->cause)
    if (r->code == 0x30411) return r;
  return nullptr;
}

std::string ReadLine(Network::StreamSocket& s) {
  std::string line;
  char buffer[256];
  while (line.find('\n') == std::string::npos) {
    // The final true lets Receive return with whatever has arrived, so a line may take several
    // rounds. A count of 0 means the stream has ended, and the line is then returned without its
    // newline.
    uint64_t n = s.Receive(buffer, sizeof buffer, nullptr, 0, true);
    if (n == 0) break;
    line.append(buffer, n);
  }
  return line;
}

class SslClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUANDOR_TLS_CA_FILE", Pki::Get().Path("ca.pem").c_str(), 1);
    // A value inherited from the shell would let old protocol versions through and change what the
    // tests see.
    unsetenv("QUANDOR_TLS_LEGACY");
  }
  void TearDown() override {
    unsetenv("QUANDOR_TLS_CA_FILE");
    unsetenv("QUANDOR_TLS_LEGACY");
  }
};

TEST_F(SslClientTest, CaSignedClientConnectsAndDataFlowsBothWays) {
  for (const char* client : {"client", "client_rsa"}) {
    SCOPED_TRACE(client);
    SServer server(ServerArgs());
    testing_network::TraceCapture trace;
    std::unique_ptr<Network::SSLClient> tls =
        Network::CreateSSLClient(ClientSettings(client, server.port()), ConnectTcp(server.port()));
    const std::string hello = "hello over tls\n";
    // The three parts must arrive as one line, in order: 6 bytes "hello ", 5 bytes "over " and 4
    // bytes "tls" with the newline, 15 in all.
    ASSERT_TRUE(tls->Send(hello.data(), 6, hello.data() + 6, 5, hello.data() + 11, 4));
    EXPECT_EQ(ReadLine(*tls), "slt revo olleh\n");
    // Two buffers: the second is read only once the first is full.
    ASSERT_TRUE(tls->Send("abcdef\n", 7, nullptr, 0, nullptr, 0));
    char a[3], b[4];
    // The final false waits until both buffers are full: "fed" goes to the first, "cba" and the
    // newline to the second.
    EXPECT_EQ(tls->Receive(a, 3, b, 4, false), 7u);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "fedcba\n");

    // What the server printed about the connection (its lines come in any order).
    const std::string sni =
        "Hostname in TLS extension: \"localhost:" + std::to_string(server.port());
    const std::string subject =
        std::string("CN = ") + (client == std::string("client") ? "client one" : "client rsa");
    for (const std::string& text : {sni, subject, std::string("Protocol version: TLSv1.2")}) {
      std::string out = server.WaitFor(text);
      EXPECT_NE(out.find(text), std::string::npos) << out;
    }
    EXPECT_EQ(trace.Find("SSL connection using ").size(), 1u);
    EXPECT_TRUE(trace.Find("Verify result for certificate").empty());
  }
}

TEST_F(SslClientTest, CertificateFromDerAndAddressLiteral) {
  // The storage client's road: DER and key bytes into a certificate object.
  std::shared_ptr<Network::CertificateObject> loaded = LoadClient("client_rsa");
  std::vector<uint8_t> der;
  loaded->GetCertificate(der, Network::kCertificateDer);
  std::unique_ptr<Network::KeyData> key = loaded->GetPrivateKey();
  SServer server(ServerArgs());
  // With an address as host the certificate is checked against its IP addresses and not its DNS
  // names, so the server certificate must list 127.0.0.1.
  Network::SSLSettings settings = ClientSettings("", server.port(), "127.0.0.1");
  settings.certificate = Network::CreateCertificateFromDer(der, *key);
  auto tls = Network::CreateSSLClient(settings, ConnectTcp(server.port()));
  ASSERT_TRUE(tls->Send("ip\n", 3, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReadLine(*tls), "pi\n");
}

struct RejectCase {
  const char* client;  // "" = no client certificate
  uint32_t reason;     // SSL library reason of the alert the server sends
};

TEST_F(SslClientTest, ServerRejectsClientCertificatesWithTheirAlerts) {
  // OpenSSL reports an alert from the peer as 1000 plus the alert's TLS number, so alerts 40, 48
  // and 45 become the reasons below.
  const RejectCase cases[] = {
      {"", 1040},                // handshake_failure: no certificate
      {"client_foreign", 1048},  // unknown_ca
      {"client_expired", 1045},  // certificate_expired
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.client);
    SServer server(ServerArgs());
    Network::SSLSettings settings = ClientSettings(c.client, server.port());
    // Under the mutual policy a client without a certificate is refused before any I/O, as
    // CertificatePolicyTable shows. None lets it get as far as the server's alert.
    if (*c.client == 0) settings.policy = Network::CertificatePolicy::None;
    try {
      // In TLS 1.2 the server judges the client certificate before the handshake ends, so its
      // alert makes this call throw and not a later read.
      Network::CreateSSLClient(settings, ConnectTcp(server.port()));
      ADD_FAILURE() << "connected";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x30412u);
      EXPECT_EQ(e.Text(), u"SSL connection has failed.");
      const Common::ErrorRecord* r = FirstSslRecord(e);
      ASSERT_NE(r, nullptr);
      // The library number sits above bit 24 and the reason in the low 12 bits. For unknown_ca the
      // packed value is 20 << 24 | 1048, which is 0x14000418; the 12 bits between them are
      // expected to be 0.
      uint64_t packed = r->NumberParam("SSLErrorCode");
      EXPECT_EQ(packed >> 24, 20u);  // the SSL library
      EXPECT_EQ(packed & 0xFFF, c.reason);
      EXPECT_EQ((packed >> 12) & 0xFFF, 0u);
    }
  }
}

// A certificate object without its key installs no client certificate: a
// server that only asks for one still takes the connection.
TEST_F(SslClientTest, CertificateWithoutKeyIsNotPresented) {
  const Pki& pki = Pki::Get();
  // Lower-case -verify only asks for a client certificate, where ServerArgs demands one, so the
  // handshake can finish without it.
  SServer server({"-cert", pki.Path("server.pem"), "-key", pki.Path("server.key"), "-verify", "1",
                  "-CAfile", pki.Path("ca.pem"), "-rev"});
  Network::SSLSettings settings = ClientSettings("client", server.port());
  std::vector<uint8_t> der;
  settings.certificate->GetCertificate(der, Network::kCertificateDer);
  // Decoding the DER form again yields the same certificate without its key. The mutual policy
  // still accepts the object, since it has a certificate; only the handshake leaves it out.
  X509* bare = Network::DecodeX509(der.data(), der.size());
  settings.certificate = Network::CreateCertificateObject(bare, nullptr, nullptr, 0);
  auto tls = Network::CreateSSLClient(settings, ConnectTcp(server.port()));
  ASSERT_TRUE(tls->Send("nokey\n", 6, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReadLine(*tls), "yekon\n");
  EXPECT_NE(server.WaitFor("No peer certificate").find("No peer certificate"), std::string::npos);
}

TEST_F(SslClientTest, ServersThatDoNotVerifyAreRefused) {
  // One row for each way to fail: a chain that does not lead to the test CA, a certificate for
  // another host name, and a good certificate checked against an address it does not list.
  struct Case {
    const char* server;
    const char* host;
    long verify;
  } cases[] = {
      {"server_foreign", "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"server_otherhost", "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"server", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // One server takes both connections of a row, so it must go on accepting after the first
    // client has broken off.
    SServer server(ServerArgs(c.server));
    // Policy None as well: a client verifies its server in every policy.
    for (auto policy : {Network::CertificatePolicy::Mutual, Network::CertificatePolicy::None}) {
      Network::SSLSettings settings = ClientSettings("client", server.port(), c.host);
      settings.policy = policy;
      try {
        // ConnectTcp always goes to 127.0.0.1. The host in the settings changes only the name that
        // is verified, so a server can be reached and still fail the check.
        Network::CreateSSLClient(settings, ConnectTcp(server.port()));
        ADD_FAILURE() << "connected";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), 0x30412u);
        // The verification result is on the outermost record, while the packed OpenSSL code is on
        // the SSL record further down the chain.
        EXPECT_EQ(e.Record()->NumberParam("verifyResult"), static_cast<uint64_t>(c.verify));
        const Common::ErrorRecord* r = FirstSslRecord(e);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->NumberParam("SSLErrorCode"),
                  (uint64_t{20} << 24) | SSL_R_CERTIFICATE_VERIFY_FAILED);
      }
    }
  }
}

// A check callback may refuse a server that verified; it is asked only then.
TEST_F(SslClientTest, ActiveCheckCallbackJudgesVerifiedCertificates) {
  struct Judge : Network::CheckCertificateCallback {
    bool answer;
    int calls = 0;
    std::string leaf;
    explicit Judge(bool a) : answer(a) {}
    // Called once for each certificate of the chain, starting at the CA and ending at depth 0, the
    // server's own, whose subject is kept for comparison.
    bool Check(const Network::CertificateObject& c,
               const Network::CertificateCheckInfo& info) override {
      ++calls;
      EXPECT_EQ(info.outcome, 1);
      if (info.depth == 0) leaf = NarrowClient(c.GetSubject());
      return answer;
    }
    bool IsActive() override { return true; }
  };
  for (bool answer : {true, false}) {
    SServer server(ServerArgs());
    auto judge = std::make_shared<Judge>(answer);
    Network::SSLSettings settings = ClientSettings("client", server.port());
    // The test keeps its own shared reference, so that it can read the call count and subject
    // after the client is gone, including when creation threw.
    settings.checkCallback = judge;
    if (answer) {
      EXPECT_NO_THROW(Network::CreateSSLClient(settings, ConnectTcp(server.port())));
      EXPECT_EQ(judge->calls, 2);  // the CA, then the server
      EXPECT_EQ(judge->leaf, "/O=Orvane Test/CN=localhost");
    } else {
      EXPECT_THROW(Network::CreateSSLClient(settings, ConnectTcp(server.port())), Common::Error);
      // Refusing the CA ends the check at once, so the server's own certificate is never put to
      // the callback.
      EXPECT_EQ(judge->calls, 1);
    }
  }
}

TEST_F(SslClientTest, InterruptFailsAHandshakeInProgress) {
  // A TCP peer that never answers the client's hello.
  testing_network::Listener silent("127.0.0.1");
  // The kernel completes the TCP connection from the backlog although nothing calls Accept.
  // ConnectTcp therefore succeeds and only the TLS handshake is left waiting.
  ASSERT_TRUE(silent.ok());
  std::unique_ptr<Network::StreamSocket> socket = ConnectTcp(silent.port);
  // Taken before the move below: afterwards the unique_ptr is empty, and this pointer is the only
  // way to reach the socket that the handshake is using.
  Network::StreamSocket* raw = socket.get();
  Network::SSLSettings settings = ClientSettings("client", silent.port);
  // The error is caught here and returned as a value, so get() does not throw it again. An empty
  // error would mean that the handshake succeeded, and would fail the code check at the end.
  auto handshake = std::async(std::launch::async, [&] {
    try {
      Network::CreateSSLClient(settings, std::move(socket));
      return Common::Error();
    } catch (const Common::Error& e) {
      return e;
    }
  });
  // Still running after 300 ms, which shows that the handshake is waiting for the peer when the
  // interrupt comes and did not fail earlier by itself.
  EXPECT_EQ(handshake.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The handshake can only end through the interrupt, so the socket still exists.
  EXPECT_TRUE(raw->Interrupt());
  ASSERT_EQ(handshake.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Common::Error e = handshake.get();
  EXPECT_EQ(e.Code(), 0x30412u);
}

TEST_F(SslClientTest, NoWaitAllReturnsEarlyAndPeerCloseGivesZero) {
  SServer server(ServerArgs());
  testing_network::TraceCapture trace;
  auto tls =
      Network::CreateSSLClient(ClientSettings("client", server.port()), ConnectTcp(server.port()));
  ASSERT_TRUE(tls->Send("xyz\n", 4, nullptr, 0, nullptr, 0));
  char buffer[100];
  // The buffer has room for 100 bytes, but with the final true the 4 bytes of the line are enough
  // to return.
  EXPECT_EQ(tls->Receive(buffer, sizeof buffer, nullptr, 0, true), 4u);
  // With -rev, s_server takes a line that reads CLOSE as the order to end the connection.
  ASSERT_TRUE(tls->Send("CLOSE\n", 6, nullptr, 0, nullptr, 0));
  // Even a read that waits for the full 100 bytes must return when the peer closes, here with 0 as
  // nothing arrived before.
  EXPECT_EQ(tls->Receive(buffer, sizeof buffer, nullptr, 0, false), 0u);
  EXPECT_FALSE(trace.Find("SSL Error: Connection closed").empty());
  // Writing to the closed peer fails within a few attempts instead of spinning.
  bool failed = false;
  // The first writes can succeed, because the kernel buffers them until the peer's reset comes
  // back. The pauses give it time, up to 50 times 20 ms, or one second.
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !tls->Send("more\n", 5, nullptr, 0, nullptr, 0);
    if (!failed) usleep(20 * 1000);
  }
  EXPECT_TRUE(failed);
}

// A relay between the client and a server that passes what the client
// sends on at once and cuts what the server sends into pieces of uneven
// sizes, sent one at a time with pauses now and then: records reach the
// client split inside their header and body, and several at once.
class SplittingRelay {
 public:
  explicit SplittingRelay(uint16_t serverPort) : listener_("127.0.0.1") {
    thread_ = std::thread([this, serverPort] { Run(serverPort); });
  }
  // Run ends when either side closes or after 20 seconds without traffic. A client declared after
  // the relay is destroyed first, which closes its end and lets the join return promptly.
  ~SplittingRelay() { thread_.join(); }
  uint16_t port() const { return listener_.port; }

 private:
  // Serves a single connection. Each return closes both descriptors through their holders, so the
  // client and the server see their streams end.
  void Run(uint16_t serverPort) {
    testing_network::Fd client = listener_.Accept();
    testing_network::Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Network::SocketAddress at = testing_network::MakeAddress("127.0.0.1", serverPort);
    if (connect(server.get(), at.Get(), at.length) != 0) return;
    const int one = 1;
    // Without this the kernel could hold back the small pieces and join them into larger segments,
    // and the client would not see the splits.
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A TLS record header has 5 bytes, so pieces of 1 and 4 cut it in two for a record that starts
    // there. The large sizes carry a record's end together with the next header; 17000 is more
    // than a full record on the wire.
    static const size_t kPieces[] = {1, 4, 3, 9000, 2, 17000, 6, 40000, 5, 333};
    size_t next = 0;
    std::vector<char> buffer(64 * 1024);
    pollfd ends[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    for (;;) {
      if (poll(ends, 2, 20000) <= 0) return;
      // POLLHUP counts as readable too: the read then returns 0 and ends the relay, where ignoring
      // it would make poll return again and again without progress.
      if ((ends[0].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = read(client.get(), buffer.data(), buffer.size());
        if (n <= 0) return;
        if (write(server.get(), buffer.data(), static_cast<size_t>(n)) != n) return;
      }
      if ((ends[1].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = read(server.get(), buffer.data(), buffer.size());
        if (n <= 0) return;  // closing the client's end ends its stream
        for (size_t done = 0; done < static_cast<size_t>(n);) {
          // The index runs on across reads, so the sizes do not start over with each block. A
          // first block of 100 bytes goes out as 1, 4, 3 and then 92, where 9000 is capped to what
          // is left.
          const size_t piece = std::min(kPieces[next++ % std::size(kPieces)], n - done);
          if (write(client.get(), buffer.data() + done, piece) != static_cast<ssize_t>(piece))
            return;
          done += piece;
          // A pause after every third piece lets the client read what it has so far; the pieces
          // between pauses may reach it joined.
          if (next % 3 == 0) usleep(200);
        }
      }
    }
  }

  // Declared before the thread, so it is already listening when the thread starts and is destroyed
  // only after the join.
  testing_network::Listener listener_;
  std::thread thread_;
};

TEST_F(SslClientTest, RecordsSplitOrJoinedOnTheWireArriveWhole) {
  // The server sends what it reads from its input, not its echo.
  std::vector<std::string> args = ServerArgs();
  // The option must be present in the list, as erasing the end iterator is undefined; ServerArgs
  // always adds it.
  args.erase(std::find(args.begin(), args.end(), "-rev"));
  // Held by pointer so that the test can end the server while the client is still open.
  auto server = std::make_unique<SServer>(args, true);
  SplittingRelay relay(server->port());
  auto tls =
      Network::CreateSSLClient(ClientSettings("client", relay.port()), ConnectTcp(relay.port()));
  // Digits only: s_server reads no command from them.
  std::string sent(300 * 1024, '0');
  // The i / 977 term shifts the digits every 977 bytes, so a lost, repeated or swapped block shows
  // up where a plain cycle of ten could hide it. Position 976 gives 6832 % 10 = 2 and position 977
  // gives (6839 + 1) % 10 = 0, not 9.
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>('0' + (i * 7 + i / 977) % 10);
  ASSERT_TRUE(server->WriteInput(sent.data(), sent.size()));
  // A waiting read of one part, then reads that take what has arrived.
  std::string got(100 * 1024, '\0');
  // A record carries at most 16384 bytes of data, so these 102400 bytes need at least seven
  // records and the read must join them.
  ASSERT_EQ(tls->Receive(got.data(), got.size(), nullptr, 0, false), got.size());
  // Smaller than a full record: what is left of a decrypted record has to be kept and handed out
  // by the next read.
  char buffer[7000];
  while (got.size() < sent.size()) {
    const uint64_t n = tls->Receive(buffer, sizeof buffer, nullptr, 0, true);
    ASSERT_NE(n, 0u) << "after " << got.size() << " bytes";
    got.append(buffer, n);
  }
  // EXPECT_TRUE and not EXPECT_EQ, which would print both 300 KiB strings on a mismatch.
  EXPECT_TRUE(got == sent);
  // The server goes: the stream ends without data.
  server.reset();
  EXPECT_EQ(tls->Receive(buffer, sizeof buffer, nullptr, 0, false), 0u);
}

TEST_F(SslClientTest, AesModePutsTheChosenSuiteFirst) {
  for (int32_t flag : {0, 1}) {
    SServer server(ServerArgs());
    testing_network::TraceCapture trace;
    Network::SSLSettings settings = ClientSettings("client", server.port());
    settings.cipherMode = Network::CipherMode::AesNoAnonymous;
    // An OpenSSL server follows the client's order of suites unless told otherwise, so the suite
    // it picks shows which one the client put first: AES128 for 0, AES256 for 1.
    settings.aes256First = flag;
    auto tls = Network::CreateSSLClient(settings, ConnectTcp(server.port()));
    auto lines = trace.Find("SSL connection using ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(flag ? "AES256" : "AES128"), std::string::npos) << lines[0].text;
  }
}

TEST_F(SslClientTest, Tls10OnlyUnderTheLegacySetting) {
  // OpenSSL 3 allows TLS 1.0 only at security level 0. Lowering it on the server leaves the client
  // as the side that refuses in the first half.
  std::vector<std::string> legacy = {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"};
  {
    SServer server(ServerArgs("server", legacy));
    EXPECT_THROW(Network::CreateSSLClient(ClientSettings("client_rsa", server.port()),
                                          ConnectTcp(server.port())),
                 Common::Error);
  }
  // Set only after the first client has been refused; the second client, in the same process, must
  // notice the change. TearDown removes it again.
  setenv("QUANDOR_TLS_LEGACY", "1", 1);
  SServer server(ServerArgs("server", legacy));
  testing_network::TraceCapture trace;
  auto tls = Network::CreateSSLClient(ClientSettings("client_rsa", server.port()),
                                      ConnectTcp(server.port()));
  ASSERT_TRUE(tls->Send("old\n", 4, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReadLine(*tls), "dlo\n");
  // The newline in the searched text matters: without it "TLSv1" would also match "TLSv1.2".
  EXPECT_NE(server.WaitFor("Protocol version").find("Protocol version: TLSv1\n"),
            std::string::npos);
  auto used = trace.Find("QUANDOR_TLS_LEGACY");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].level, 2);
}

TEST_F(SslClientTest, SerializedFormLeavesTheKeyOutUnlessAsked) {
  SServer server(ServerArgs());
  Network::SSLSettings settings = ClientSettings("client", server.port());
  auto tls = Network::CreateSSLClient(settings, ConnectTcp(server.port()));
  // Serialising with the private key is offered by the concrete socket class, so the client
  // interface is cast down to it.
  auto* socket = dynamic_cast<Network::SSLSocket*>(tls.get());
  ASSERT_NE(socket, nullptr);
  std::vector<uint8_t> der;
  settings.certificate->GetCertificate(der, Network::kCertificateDer);
  std::vector<uint8_t> key_form;
  settings.certificate->GetPrivateKey()->Serialize(key_form);

  // Reads four bytes, lowest first: 03 00 00 00 gives 3. It does not check the length, so the
  // minimum size is asserted before the first use.
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
  };
  for (bool with_key : {false, true}) {
    SCOPED_TRACE(with_key);
    std::vector<uint8_t> bytes;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    if (with_key)
      socket->SerializeWithPrivateKey(bytes, descriptor);
    else
      socket->Serialize(bytes, descriptor);
    ASSERT_GE(bytes.size(), 28u);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(u32(bytes, 1), 0u);  // client
    EXPECT_EQ(bytes[5], 3);        // mutual
    EXPECT_EQ(bytes[6], 1);        // TLS
    EXPECT_EQ(u32(bytes, 7), 3u);  // DHE-RSA-AES
    // A length followed by that many bytes: the length takes bytes 11 to 14 and the content starts
    // at 15, which puts the certificate's own length at 15 + n.
    size_t n = u32(bytes, 11);
    EXPECT_GT(n, 0u);
    size_t at = 15 + n;
    ASSERT_EQ(u32(bytes, at), der.size());
    EXPECT_TRUE(std::equal(der.begin(), der.end(), bytes.begin() + at + 4));
    at += 4 + der.size();
    // The key's length field is present in both forms and is 0 when the key is left out, so the
    // fields after it are found in the same way.
    size_t k = u32(bytes, at);
    if (with_key) {
      ASSERT_EQ(k, key_form.size());
      EXPECT_TRUE(std::equal(key_form.begin(), key_form.end(), bytes.begin() + at + 4));
    } else {
      EXPECT_EQ(k, 0u);
    }
    at += 4 + k;
    // The stream socket's own form: one kind byte (an interruptible socket).
    EXPECT_EQ(bytes[at], 2);
    EXPECT_EQ(bytes[at + 1], 0x02);
    EXPECT_EQ(u32(bytes, at + 2), 0u);  // no certificate path
    // The inner form takes exactly 6 bytes: the kind, one more byte and a 4-byte length. An exact
    // total shows that nothing follows it, such as a key in the form that should have none.
    EXPECT_EQ(bytes.size(), at + 6);
    if (!with_key) {
      ASSERT_TRUE(descriptor && descriptor->IsValid());
    }
  }
}

// A stream socket that carries nothing, for checks that end before any I/O.
class DeadSocket : public Network::StreamSocket {
 public:
  bool SetNoDelay(bool) override { return false; }
  bool SetKeepAlive() override { return false; }
  // False here and 0 from Receive look like a broken connection, so a handshake over this socket
  // fails at once and does not wait.
  bool Send(const void*, size_t, const void*, size_t, const void*, size_t) override {
    return false;
  }
  uint64_t Receive(void*, size_t, void*, size_t, bool) override { return 0; }
  bool Interrupt() override { return false; }
  void Shutdown() override {}
  // Replaces whatever the vector held with a single zero byte and leaves the descriptor unset.
  void Serialize(std::vector<uint8_t>& b, std::unique_ptr<Network::SocketDescriptor>&) override {
    b.assign(1, 0);
  }
  Network::Socket* GetSocket() override { return nullptr; }
  int GetKind() override { return 0; }
};

TEST_F(SslClientTest, CertificatePolicyTable) {
  using P = Network::CertificatePolicy;
  using R = Network::SSLRole;
  const char* kCorrupted = "The certificate policy is corrupted.";
  const char* kDisabled = "The required certificate policy is disabled.";
  const std::string bundle = "file:///" + Pki::Get().Path("client.bundle.pem");
  // The policy decides whether the side being built needs a certificate of its own. ServerOnly
  // asks the server but not the client, Mutual asks both, and None does not ask a client.
  // ClientOnly is refused even with a certificate, under a different text, and a value outside the
  // enumeration is refused whatever the settings hold.
  struct Case {
    P policy;
    R role;
    int source;  // 0 none, 1 object, 2 path of a bundle
    // Null means that the constructor must accept the settings; otherwise the exact text of the
    // error it throws.
    const char* error;
  } cases[] = {
      {P::ClientOnly, R::Client, 0, kCorrupted},
      {P::ClientOnly, R::Client, 1, kDisabled},
      {P::ClientOnly, R::Server, 0, kDisabled},
      {P::ServerOnly, R::Server, 0, kCorrupted},
      {P::ServerOnly, R::Client, 0, nullptr},
      {P::ServerOnly, R::Server, 2, nullptr},
      {P::Mutual, R::Client, 0, kCorrupted},
      {P::Mutual, R::Server, 1, nullptr},
      {P::Mutual, R::Client, 2, nullptr},
      {P::None, R::Client, 0, nullptr},
      {static_cast<P>(7), R::Client, 1, kCorrupted},
  };
  std::shared_ptr<Network::CertificateObject> object = LoadClient("client");
  for (const Case& c : cases) {
    // Packs the row into one number for the failure message: hundreds for the policy, tens for the
    // role, units for the source.
    SCOPED_TRACE(static_cast<int>(c.policy) * 100 + static_cast<int>(c.role) * 10 + c.source);
    Network::SSLSettings settings;
    settings.policy = c.policy;
    if (c.source == 1) settings.certificate = object;
    if (c.source == 2) settings.certificatePath = WString(bundle.begin(), bundle.end());
    try {
      // The policy is checked in the constructor, before any data moves, so a socket that cannot
      // carry anything is enough.
      Network::SSLSocket socket(settings, std::make_unique<DeadSocket>(), c.role,
                                Network::SSLProtocol::Tls, nullptr);
      EXPECT_EQ(c.error, nullptr);
    } catch (const Common::Error& e) {
      ASSERT_NE(c.error, nullptr) << NarrowClient(e.Text());
      EXPECT_EQ(e.Code(), 0x303F3u);
      EXPECT_EQ(NarrowClient(e.Text()), c.error);
    }
  }
  // A path that names no certificate, or no URI at all.
  for (const char16_t* path : {u"file:///no/such/file.pem", u"mailto:nobody"}) {
    Network::SSLSettings settings;
    settings.policy = P::Mutual;
    settings.certificatePath = path;
    try {
      Network::SSLSocket socket(settings, std::make_unique<DeadSocket>(), R::Client,
                                Network::SSLProtocol::Tls, nullptr);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x303F3u);
      EXPECT_EQ(e.Text(), u"The certificate cannot be found.");
      // The record keeps the path as it was given, so the user can see which setting was wrong
      // whether the file or the URI form is at fault.
      EXPECT_EQ(WString(e.Record()->WideParam("path")), path);
    }
  }
  // The SSL 3 family is not available.
  Network::SSLSettings none;
  EXPECT_THROW(Network::SSLSocket(none, std::make_unique<DeadSocket>(), R::Client,
                                  Network::SSLProtocol::Ssl3, nullptr),
               Common::Error);
}

TEST_F(SslClientTest, AnonymousCipherModeIsRefused) {
  Network::SSLSettings settings;
  settings.cipherMode = Network::CipherMode::AnonymousDH;
  try {
    // The cipher list is set before the first byte is sent, so the refusal needs no server.
    Network::CreateSSLClient(settings, std::make_unique<DeadSocket>());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x30412u);
    EXPECT_EQ(e.Text(), u"SSL Connect: Failed to set the cipher list.");
    // The outer error tells which step failed and its cause the reason, so both texts are checked.
    EXPECT_EQ(e.Cause().Text(), u"Failed to set the list of SSL encryption algorithms.");
  }
  // Other modes get as far as the handshake, which a dead socket fails.
  settings.cipherMode = Network::CipherMode::Default;
  try {
    Network::CreateSSLClient(settings, std::make_unique<DeadSocket>());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Text(), u"SSL connection has failed.");
  }
}

TEST_F(SslClientTest, UnreadableCaFileIsAnError) {
  // Replaces the test CA that SetUp chose; TearDown unsets the variable, so the bad path does not
  // reach other tests.
  setenv("QUANDOR_TLS_CA_FILE", "/nonexistent/ca.pem", 1);
  Network::SSLSettings settings;
  try {
    Network::CreateSSLClient(settings, std::make_unique<DeadSocket>());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    // The user's mistake, named, and not the transient "connection failed"
    // a run would try again.
    EXPECT_EQ(e.Code(), 0x30406u);
    // The path is checked in the record, for code that reads parameters, and then in the message
    // that a user sees.
    EXPECT_EQ(WString(e.Record()->WideParam("path")), u"/nonexistent/ca.pem");
    EXPECT_NE(NarrowClient(e.Text()).find("/nonexistent/ca.pem"), std::string::npos);
  }
}

TEST(HostOfServerNameTest, StripsThePort) {
  EXPECT_EQ(Network::HostOfServerName("gateway.example:443"), "gateway.example");
  EXPECT_EQ(Network::HostOfServerName("gateway.example"), "gateway.example");
  EXPECT_EQ(Network::HostOfServerName("10.0.0.1:8443"), "10.0.0.1");
  // A bare IPv6 address is ambiguous, as its groups use colons too. Here the last group counts as
  // a port and is removed, while fe80::1 below keeps its ending. Brackets settle the matter and
  // are dropped from the result.
  EXPECT_EQ(Network::HostOfServerName("::1:443"), "::1");
  EXPECT_EQ(Network::HostOfServerName("[fe80::1]:443"), "fe80::1");
  EXPECT_EQ(Network::HostOfServerName("fe80::1"), "fe80::1");
  // With nothing after the colon, or nothing before it as in the next line, the text comes back
  // unchanged.
  EXPECT_EQ(Network::HostOfServerName("host:"), "host:");
  EXPECT_EQ(Network::HostOfServerName(":443"), ":443");
}

}  // namespace
