// The handshake body, the checks of its reply and the redirect address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../network/trace_capture.h"
#include "memory_stream.h"
#include "storage/handshake_request.h"
#include "storage/protocol_error.h"

namespace {

using namespace QStorage;
using namespace QStorage::FesClient;
using storage_test::Bytes;
using storage_test::MemoryStream;
using storage_test::Message;
using storage_test::Thrown;
using storage_test::Wire;

// Checks the handshake against an in-memory stream, without a network: the exact bytes sent, the
// reading of hand-built replies, and the splitting of a redirect address. ReplyBody produces a
// reply body, MemoryStream plays it back to ProcessReply, and Thrown turns an exception into a
// value whose code and message can be compared. The trace level is set here during static
// initialisation, so that it is in place before a test runs; the trace test depends on it.
const bool kHandshakeTraceOn = [] { return setenv("QSC_TRACE_LEVEL", "debug", 1) == 0; }();

using Reply = HandshakeRequest::HandshakeReply;

// The integers are spelled out as raw bytes to pin the little-endian layout without help from the
// u32 and str helpers. An empty capability set is still sent as one zero byte, hence length 1
// followed by 0. The handler may be null because no reply is processed.
TEST(HandshakeBody, AsTheConnectionManagerSendsIt) {
  HandshakeRequest r("Orvane", 1, 0, 1, {}, "", nullptr);
  auto conn = std::make_shared<MemoryStream>();
  r.Send(conn);
  // The whole request has to go out in a single Write, not field by field.
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(conn->writes[0], Wire()
                                 .u64(0x848129F9E6D41225ull)
                                 .u64(r.GetInvokeId())
                                 .raw({0, 0, 0, 0})
                                 .raw({6, 0, 0, 0, 'O', 'r', 'v', 'a', 'n', 'e'})
                                 .raw({1, 0, 0, 0})
                                 .raw({0, 0, 0, 0})
                                 .raw({1, 0, 0, 0})
                                 .raw({1, 0, 0, 0, 0})
                                 .bytes());
}

TEST(HandshakeBody, CapabilitiesAsBitSet) {
  // Capability n sets bit n % 8 of byte n / 8: 0 gives 0x01 in the first byte and 9 gives 0x02 in
  // the second, so the set takes two bytes.
  HandshakeRequest r("x", 1, 0, 1, {0, 9}, "first", nullptr);
  auto conn = std::make_shared<MemoryStream>();
  r.Send(conn);
  EXPECT_EQ(conn->Written(), Wire()
                                 .u64(0x848129F9E6D41225ull)
                                 .u64(r.GetInvokeId())
                                 .str("first")
                                 .str("x")
                                 .u32(1)
                                 .u32(0)
                                 .u32(1)
                                 .raw({2, 0, 0, 0, 0x01, 0x02})
                                 .bytes());
}

// Builds the fields in wire order: name, three version numbers, capability bytes with their
// length, a 16-bit redirect type, and the address with its length. The address field is present
// even for type 0, with length 0. The default 0x06 has bits 1 and 2 set.
Wire ReplyBody(uint16_t type, const Bytes& address, const Bytes& caps = {0x06}) {
  Wire w;
  w.str("gw").u32(2).u32(5).u32(7).u32(static_cast<uint32_t>(caps.size())).raw(caps).u16(type);
  w.u32(static_cast<uint32_t>(address.size())).raw(address);
  return w;
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(HandshakeReply, FieldsReachTheHandler) {
  Reply got;
  HandshakeRequest r("Orvane", 1, 0, 1, {}, "", [&](const Reply& v) { got = v; });
  auto conn = std::make_shared<MemoryStream>(ReplyBody(0, {}));
  r.ProcessReply(conn);
  EXPECT_EQ(got.serverName, "gw");
  EXPECT_EQ(got.majorVersion, 2u);
  EXPECT_EQ(got.minorVersion, 5u);
  EXPECT_EQ(got.thirdVersion, 7u);
  EXPECT_EQ(got.capabilities, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(got.redirectAddress, "");
  // Bytes left over would be taken for the start of the next reply on the connection.
  EXPECT_EQ(conn->Unread(), 0u);
}

// Type 0 requires an empty address, type 1 takes the address up to its first zero byte, and other
// types are refused whether or not an address follows. The explicit length 14 keeps the zero byte
// and "junk" in the test string, which a plain literal would lose.
TEST(HandshakeReply, RedirectFields) {
  struct Case {
    const char* what;
    uint16_t type;
    Bytes address;
    const char* error;  // null: accepted
    const char* redirect;
  } cases[] = {
      {"redirect", 1, Text("host:7000"), nullptr, "host:7000"},
      {"redirect with a zero byte", 1, Text(std::string("host:7000\0junk", 14)), nullptr,
       "host:7000"},
      {"redirect, empty address", 1, {}, nullptr, ""},
      {"type 2", 2, Text("host:7000"), "Unsupported redirect type.", nullptr},
      {"type 2, empty address", 2, {}, "Unsupported redirect type.", nullptr},
      {"type 0xFFFF", 0xFFFF, {}, "Unsupported redirect type.", nullptr},
      {"no redirect but an address", 0, Text("host:7000"),
       "Handshake response incosistent: no redirect requested, yet redirect address is "
       "non-empty",
       nullptr},
  };
  for (const Case& c : cases) {
    bool called = false;
    Reply got;
    HandshakeRequest r("Orvane", 1, 0, 1, {}, "", [&](const Reply& v) {
      called = true;
      got = v;
    });
    auto conn = std::make_shared<MemoryStream>(ReplyBody(c.type, c.address));
    Common::Error e = Thrown([&] { r.ProcessReply(conn); });
    if (c.error) {
      EXPECT_EQ(e.Code(), kErrHandshake) << c.what;
      EXPECT_EQ(Message(e), c.error) << c.what;
      // A refused reply must throw before the handler sees any of it.
      EXPECT_FALSE(called) << c.what;
    } else {
      EXPECT_TRUE(e.Empty()) << c.what;
      EXPECT_EQ(got.redirectAddress, c.redirect) << c.what;
    }
  }
}

// Type 2 is refused, yet its line must be in the trace, so that a rejected reply can still be
// diagnosed. The empty capability bytes appear as [].
TEST(HandshakeReply, TraceLineIsWrittenBeforeTheChecks) {
  testing_network::TraceCapture capture;
  HandshakeRequest r("Orvane", 1, 0, 1, {}, "", [](const Reply&) {});
  auto conn = std::make_shared<MemoryStream>(ReplyBody(2, {}, {}));
  EXPECT_EQ(Thrown([&] { r.ProcessReply(conn); }).Code(), kErrHandshake);
  EXPECT_EQ(capture
                .Find("RECV Handshake(serverVersion = {name = 'gw', ver = 2.5.7}, serverCaps = [], "
                      "redirectType = 2)")
                .size(),
            1u);
}

TEST(HandshakeReply, TruncatedOrOversizeRepliesFail) {
  Bytes whole = ReplyBody(1, Text("h:1"));
  // The body is 32 bytes long, and the cuts from 0 to 31 end it inside or between fields. Each
  // must give an end-of-stream error without calling the handler; the full length is left out
  // because it would succeed.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    HandshakeRequest r("Orvane", 1, 0, 1, {}, "", [](const Reply&) { FAIL(); });
    auto conn = std::make_shared<MemoryStream>(Bytes(whole.begin(), whole.begin() + cut));
    EXPECT_EQ(Thrown([&] { r.ProcessReply(conn); }).Code(), kErrEndOfStream) << cut;
  }
  HandshakeRequest r("Orvane", 1, 0, 1, {}, "", [](const Reply&) { FAIL(); });
  // The capability length claims 0x7FFFFFFF bytes and none follow. The error is a protocol
  // violation and not an end of stream, so the length is checked before the bytes are read, and
  // the connection is shut down.
  auto conn = std::make_shared<MemoryStream>(Wire().str("gw").u32(1).u32(0).u32(0).u32(0x7FFFFFFF));
  EXPECT_EQ(Thrown([&] { r.ProcessReply(conn); }).Code(), kErrProtocolViolation);
  EXPECT_TRUE(conn->shut_down);
}

TEST(CapabilitiesText, AsTraced) {
  EXPECT_EQ(CapabilitiesText({}), "[]");
  // Each entry is followed by a comma and a blank, the last one too; the trace format is pinned as
  // it is.
  EXPECT_EQ(CapabilitiesText({1, 2}), "[1, 2, ]");
}

// Ports from 1 to 65535 are accepted, and the twenty-digit one must be refused, not wrapped into
// range. In the last row a zero byte sits between "80" and "1": a parser stopping there would
// accept port 80.
TEST(RedirectAddress, SplitAtTheLastColon) {
  struct Case {
    std::string text;
    bool ok;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"gw2.example.com:7443", true, "gw2.example.com", 7443},
      {"gw2.example.com", true, "gw2.example.com", 443},  // no colon: the port stays
      {"a:b:c:8080", true, "a:b:c", 8080},
      {"host:65535", true, "host", 65535},
      {"host:1", true, "host", 1},
      {"host:", false, "", 0},
      {"host:http", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:99999999999999999999", false, "", 0},
      {":7000", false, "", 0},
      {"", false, "", 0},
      {std::string("host:80\0", 8) + "1", false, "", 0},
  };
  for (const Case& c : cases) {
    // These starting values show that a refused address leaves both outputs untouched, so a caller
    // keeps its current host and port.
    std::string host = "old";
    uint32_t port = 443;
    Common::Error e = Thrown([&] { ParseRedirectAddress(c.text, 443, host, port); });
    if (c.ok) {
      EXPECT_TRUE(e.Empty()) << c.text;
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(e.Code(), kErrHandshake) << c.text;
      EXPECT_EQ(host, "old") << c.text;
      EXPECT_EQ(port, 443u) << c.text;
    }
  }
}

}  // namespace
