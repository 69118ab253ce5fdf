// The gateway must prove the name the user gave in --server: its
// certificate is checked against that name (a DNS name against the
// certificate's DNS names, an address literal against its addresses) on
// every connection, also after a redirect to another address. A gateway
// that fails the check is final: no pause, no further attempt.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include "network/tls/ssl_client.h"
#include "tool/error_summary.h"
#include "tool/exit_codes.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

constexpr char kGenericFailure[] =
    "\nFailed to perform the operation. For the details, check the log files.\n";

// A name other than "localhost" that resolves to 127.0.0.1 only: the
// machine's own name when it does, else "127.1", which the resolver reads
// as 127.0.0.1 while it is no address literal of the certificate check.
std::string LoopbackAlias() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && std::string(host) != "localhost") {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, "1", &hints, &list) == 0) {
      bool loopback_only = list != nullptr;
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (a->ai_family != AF_INET || ntohl(in->sin_addr.s_addr) != INADDR_LOOPBACK)
          loopback_only = false;
      }
      freeaddrinfo(list);
      if (loopback_only) return host;
    }
  }
  return "127.1";
}

std::vector<std::string> ServerCert(const std::string& name) {
  return {"--cert", SimTest::Pki() + "/" + name + ".pem", "--key",
          SimTest::Pki() + "/" + name + ".key"};
}

class GatewayIdentityTest : public TransferFixture {
 protected:
  // Uploads to `server` at the simulator's port; the failure, if any.
  Common::Error TryUpload(const std::string& server, uint16_t port, CapturedConsole& console) {
    try {
      UploadWords(Words("--ov", port, source_, server), console);
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::Error();
  }
};

TEST_F(GatewayIdentityTest, CertificateMustNameTheServerTheUserGave) {
  const std::string alias = LoopbackAlias();
  const struct {
    const char* cert;  // the simulator's certificate (testing/pki)
    std::string server;
    bool accepted;
  } cases[] = {
      {"server_dns", "localhost", true},       // DNS:localhost only, reached by name
      {"server", "127.0.0.1", true},           // the address literal is among its addresses
      {"server_ip", "localhost", false},       // IP:127.0.0.1 only, another CN
      {"server", alias, false},                // the name resolves to a listed address only
      {"server_dns", "127.0.0.1", false},      // an address the certificate does not list
      {"server_expired", "localhost", false},  // expired
      {"server_foreign", "localhost", false},  // issued by a CA the tool does not trust
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for --server " + c.server);
    SimTest::Sim sim(ServerCert(c.cert));
    ASSERT_NE(sim.port(), 0);
    sleeper_.pauses.clear();
    CapturedConsole console;
    const Common::Error e = TryUpload(c.server, sim.port(), console);
    if (c.accepted) {
      EXPECT_FALSE(e) << Tool::DescribeError(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(Network::IsPeerVerificationFailure(e));
    const Tool::ExitOutcome outcome = Tool::ExitOutcomeFor(e);
    EXPECT_EQ(outcome.code, 8);
    EXPECT_STREQ(outcome.message, kGenericFailure);
    // Final at once: no pause, no retry line.
    EXPECT_TRUE(sleeper_.pauses.empty());
    EXPECT_EQ(console.Err(), "Performing Orvane operations...\n");
  }
}

TEST_F(GatewayIdentityTest, RedirectKeepsTheNameAndIsCheckedAgain) {
  // B holds a certificate for DNS:localhost only; A names both and sends
  // every client on to B.
  SimTest::Sim b(ServerCert("server_dns"));
  ASSERT_NE(b.port(), 0);
  const std::string to_b = "method=Handshake,redirect=127.0.0.1:" + std::to_string(b.port());
  SimTest::Sim a({"--fault", to_b});
  ASSERT_NE(a.port(), 0);
  {
    CapturedConsole console;
    EXPECT_FALSE(TryUpload("localhost", a.port(), console));
    EXPECT_GT(b.StatWhen("requests", 1, 0), 0) << "nothing reached the redirect's target";
  }
  {
    // By address, A verifies; B, reached by the redirect, does not.
    CapturedConsole console;
    const Common::Error e = TryUpload("127.0.0.1", a.port(), console);
    EXPECT_TRUE(Network::IsPeerVerificationFailure(e));
    EXPECT_TRUE(sleeper_.pauses.empty());
  }
}

// The built program: a gateway reached by an address its certificate does
// not list is refused with exit code 8, the reason and the log's path; the
// name it carries completes.
TEST_F(GatewayIdentityTest, ProgramRefusesAnotherNameAndAcceptsTheRightOne) {
  SimTest::Sim sim(ServerCert("server_dns"));
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> words = Words("--ov", sim.port(), source_, "127.0.0.1");
  words.erase(words.begin());
  const std::string pem = SimTest::Pki() + "/user.bundle.pem";
  const ProgramRun refused = RunTool(words, pem);
  EXPECT_EQ(refused.code, 8) << refused.err;
  EXPECT_NE(refused.err.find(kGenericFailure), std::string::npos) << refused.err;
  // One more line: the causes, the verification's reason and this run's log.
  EXPECT_NE(refused.err.find(std::string(kGenericFailure) +
                             "Reason: SSL connection has failed: the gateway's certificate was "
                             "refused (IP address mismatch). "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Details are in the log file /"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Retrying"), std::string::npos) << refused.err;

  words[2] = "localhost";
  const ProgramRun accepted = RunTool(words, pem);
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_NE(accepted.err.find("Completed successfully.\n"), std::string::npos) << accepted.err;
}

}  // namespace
