// The gateway simulator serves the storage protocol: handshake bytes as the
// protocol tables give them, file requests and streams against its store,
// listings in the three layouts, locks with leases, sparse files and quota.
// Requests are encoded by hand here, never with the simulator's own codec.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "sim_harness.h"

namespace {

using SimTest::Bytes;
using SimTest::Cursor;
using SimTest::Peer;
using SimTest::Sim;

constexpr uint32_t kNotFound = 0x980028;
constexpr uint32_t kBeyondEnd = 0x98005C;
constexpr uint32_t kDiskFull = 0x98005D;
constexpr uint32_t kInvalid = 0x980057;
constexpr uint32_t kLockConflict = 0x980410;
constexpr uint32_t kLockInvalid = 0x980411;
constexpr uint32_t kUnknownRequest = 0x9800E0;

// The handshake request of a client with no capabilities, byte for byte.
Bytes HandshakeRequest(uint64_t id) {
  return Bytes()
      .raw({0x25, 0x12, 0xD4, 0xE6, 0xF9, 0x29, 0x81, 0x84})  // method, little-endian
      .u64(id)
      .raw({0, 0, 0, 0})                                // first string, empty
      .raw({6, 0, 0, 0, 'O', 'r', 'v', 'a', 'n', 'e'})  // client name
      .raw({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})        // 1, 0, 1
      .raw({1, 0, 0, 0, 0});                            // empty capability set
}

Bytes ExpectedHandshakeReply(uint64_t id, const std::vector<uint8_t>& caps, uint16_t type,
                             const std::string& address) {
  Bytes b;
  b.u32(0).u64(id).str("ov_gateway_sim").u32(1).u32(7).u32(0);
  b.u32(static_cast<uint32_t>(caps.size())).raw(caps);
  return b.u16(type).str(address);
}

TEST(GatewaySimHandshake, RepliesWithTheExactBytes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<uint8_t> cap_bytes;
  };
  const Case cases[] = {
      {{}, {0x0E}},                       // default {1, 2, 3}
      {{"--caps", "0,9"}, {0x01, 0x02}},  // {0, 9}: two bytes
      {{"--caps", ""}, {0x00}},           // none: one zero byte
  };
  for (const Case& c : cases) {
    Sim sim(c.args);
    ASSERT_NE(sim.port(), 0);
    SimTest::Client client;
    ASSERT_TRUE(client.Connect(sim.port(), "user"));
    ASSERT_TRUE(client.Send(HandshakeRequest(41)));
    Bytes expected = ExpectedHandshakeReply(41, c.cap_bytes, 0, "");
    EXPECT_EQ(client.Read(expected.v.size()), expected.v);
    EXPECT_EQ(sim.Stat("handshakes"), 1);
    EXPECT_EQ(sim.Stop(), 0);  // the log line follows the reply
    EXPECT_NE(sim.Log().find("client=\"Orvane\" numbers=\"1.0.1\""), std::string::npos);
  }
}

TEST(GatewaySimHandshake, RedirectAndCapabilityFaultsApplyToTheirCallOnly) {
  Sim sim({"--fault", "method=Handshake,nth=1,redirect=127.0.0.1:5555", "--fault",
           "method=Handshake,nth=2,redirect=127.0.0.1:5555,redirect-nul", "--fault",
           "method=Handshake,nth=3,redirect=hostonly", "--fault",
           "method=Handshake,nth=4,redirect=host:notaport", "--fault",
           "method=Handshake,nth=5,redirect-type=2", "--fault",
           "method=Handshake,nth=6,redirect-type=0,redirect=h:1", "--fault",
           "method=Handshake,nth=7,fewer-caps", "--fault",
           "method=Handshake,nth=8,status=0x980003"});
  SimTest::Client client;
  ASSERT_TRUE(client.Connect(sim.port(), "user"));
  struct Expect {
    std::vector<uint8_t> caps;
    uint16_t type;
    std::string address;
  };
  const Expect expects[] = {
      {{0x0E}, 1, "127.0.0.1:5555"},
      {{0x0E}, 1, std::string("127.0.0.1:5555\0", 15)},
      {{0x0E}, 1, "hostonly"},
      {{0x0E}, 1, "host:notaport"},
      {{0x0E}, 2, ""},
      {{0x0E}, 0, "h:1"},
      {{0x06}, 0, ""},  // {1, 2}
  };
  uint64_t id = 100;
  for (const Expect& e : expects) {
    ASSERT_TRUE(client.Send(HandshakeRequest(id)));
    Bytes expected = ExpectedHandshakeReply(id, e.caps, e.type, e.address);
    EXPECT_EQ(client.Read(expected.v.size()), expected.v) << "call " << id - 99;
    ++id;
  }
  // An error status: the header alone, with the echoed id.
  ASSERT_TRUE(client.Send(HandshakeRequest(id)));
  EXPECT_EQ(client.Read(12), Bytes().u32(0x980003).u64(id).v);
  // The ninth call is normal again.
  ASSERT_TRUE(client.Send(HandshakeRequest(++id)));
  Bytes normal = ExpectedHandshakeReply(id, {0x0E}, 0, "");
  EXPECT_EQ(client.Read(normal.v.size()), normal.v);
}

TEST(GatewaySimHandshake, OldGatewayModesRefuseNewerMethods) {
  {
    Sim sim({"--legacy", "status"});
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_TRUE(p.c.Send(HandshakeRequest(5)));
    EXPECT_EQ(p.c.Read(12), Bytes().u32(kUnknownRequest).u64(5).v);
    EXPECT_TRUE(p.c.ServerClosed());
    // Methods that old gateways know still work on a new connection.
    Peer q;
    ASSERT_TRUE(q.Connect(sim.port()));
    EXPECT_EQ(q.Short(SimTest::kGetFileSize, Bytes().str("a").str("b")), kNotFound);
    EXPECT_EQ(q.Short(SimTest::kGetQuota, Bytes().str("")), kUnknownRequest);
  }
  {
    Sim sim({"--legacy", "close"});
    SimTest::Client client;
    ASSERT_TRUE(client.Connect(sim.port(), "user"));
    ASSERT_TRUE(client.Send(HandshakeRequest(5)));
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST(GatewaySimRequests, UnknownMethodGetsItsStatusAndEndsTheConnection) {
  Sim sim({});
  SimTest::Client client;
  ASSERT_TRUE(client.Connect(sim.port(), "user"));
  ASSERT_TRUE(client.Send(Bytes().u64(0x1122334455667788ull).u64(77).str("junk")));
  EXPECT_EQ(client.Read(12), Bytes().u32(kUnknownRequest).u64(77).v);
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_EQ(sim.Stat("method.Unknown"), 1);
}

// One connection carries a file through its life: create, replace, append,
// read, info, listing, rename, delete.
TEST(GatewaySimRequests, FileRoundTripOnOneConnection) {
  Sim sim({"--sample-size", "4", "--first-sample-size", "3", "--read-sample-size", "4"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));

  EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("f1").str("box")), kNotFound);
  EXPECT_TRUE(p.last_echo_ok);

  // ExtendedOpenCreate: CREATE|TRUNCATE with an exclusive lock.
  ASSERT_EQ(p.Short(SimTest::kExtendedOpenCreate, Bytes().str("f1").str("box").u8(3).u64(0).u8(2)),
            0u);
  uint64_t lock = p.c.ReadU64();
  uint64_t time = p.c.ReadU64();
  EXPECT_NE(lock, 0u);
  EXPECT_EQ(p.c.ReadU64(), 0u);  // size
  EXPECT_EQ(p.c.ReadU64(), 0u);  // physical size
  // Times travel in microseconds since the epoch.
  uint64_t now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  EXPECT_LT(now_us - time, 3600ull * 1000000);

  // ReplaceFile: reply sample size 4 and quota; samples 4 + last 2.
  ASSERT_EQ(p.Stream(SimTest::kReplaceFile, Bytes().str("f1").str("box").u64(lock)), 0u);
  EXPECT_EQ(p.c.ReadU32(), 4u);
  p.c.ReadU64();
  ASSERT_TRUE(p.c.Send(Bytes().raw({4, 0, 0, 0, 'a', 'b', 'c', 'd'})));
  ASSERT_TRUE(p.c.Send(Bytes().raw({2, 0, 0, 0x80, 'e', 'f'})));
  EXPECT_EQ(p.c.ReadU32(), 0u);

  ASSERT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("f1").str("box")), 0u);
  EXPECT_EQ(p.c.ReadU64(), 6u);

  // AppendFile: sample size 4, first sample size 3, start offset 6.
  ASSERT_EQ(p.Stream(SimTest::kAppendFile, Bytes().str("f1").str("box").u64(lock)), 0u);
  EXPECT_EQ(p.c.ReadU32(), 4u);
  EXPECT_EQ(p.c.ReadU32(), 3u);
  EXPECT_EQ(p.c.ReadU64(), 6u);
  p.c.ReadU64();
  ASSERT_TRUE(p.c.Send(Bytes().raw({3, 0, 0, 0, 'g', 'h', 'i', 1, 0, 0, 0x80, 'j'})));
  EXPECT_EQ(p.c.ReadU32(), 0u);

  // ReadFile from offset 1: samples of at most 4, the last flagged.
  ASSERT_EQ(p.Stream(SimTest::kReadFile, Bytes().str("f1").str("box").u64(1).u64(100)), 0u);
  EXPECT_EQ(p.c.ReadU32(), 4u);
  std::vector<uint32_t> prefixes;
  EXPECT_EQ(p.ReadSamples(4, &prefixes), "bcdefghij");
  EXPECT_EQ(prefixes, (std::vector<uint32_t>{4, 4, 0x80000001u}));
  EXPECT_EQ(p.c.ReadU32(), 0u);

  ASSERT_EQ(p.Short(SimTest::kGetFileInfo, Bytes().str("f1").str("box")), 0u);
  EXPECT_GE(p.c.ReadU64(), time);
  EXPECT_EQ(p.c.ReadU64(), 10u);
  EXPECT_EQ(p.c.ReadU64(), 4096u);  // one block

  EXPECT_EQ(p.List(""), (std::map<std::string, uint64_t>{{"f1::box", 10}}));
  EXPECT_EQ(p.Short(SimTest::kUnlockFile, Bytes().str("f1").str("box").u64(lock)), 0u);

  // RenameFile: both names, then both suffixes, then the lock.
  EXPECT_EQ(
      p.Short(SimTest::kRenameFile, Bytes().str("f1").str("f2").str("box").str("box2").u64(0)), 0u);
  EXPECT_EQ(p.List(""), (std::map<std::string, uint64_t>{{"f2::box2", 10}}));
  EXPECT_EQ(p.ReadFile("f2", "box2", 10, 5), "<status 0x98005c>");
  EXPECT_EQ(p.ReadFile("f1", "box", 0, 5), "<status 0x980028>");
  EXPECT_EQ(p.Short(SimTest::kDeleteFile, Bytes().str("f2").str("box2").u64(0)), 0u);
  EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("f2").str("box2")), kNotFound);
  EXPECT_EQ(p.Short(SimTest::kDeleteFile, Bytes().str("f2").str("box2").u64(0)), kNotFound);
  EXPECT_EQ(sim.Stat("requests"), 16);
  EXPECT_EQ(sim.Stat("method.ReadFile"), 3);
  EXPECT_EQ(sim.Stat("connections"), 1);
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(GatewaySimRequests, StoreOutlivesTheProcess) {
  std::string store = SimTest::MakeTempDir("gateway_store");
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  uint64_t time = 0;
  {
    Sim sim({}, store);
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_EQ(p.Replace("big", "box", 0, payload), 0u);
    ASSERT_EQ(p.Short(SimTest::kGetFileInfo, Bytes().str("big").str("box")), 0u);
    time = p.c.ReadU64();
    EXPECT_EQ(sim.Stop(), 0);
  }
  {
    Sim sim({}, store);
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    EXPECT_EQ(p.ReadFile("big", "box", 0, payload.size()), payload);
    ASSERT_EQ(p.Short(SimTest::kGetFileInfo, Bytes().str("big").str("box")), 0u);
    EXPECT_EQ(p.c.ReadU64(), time);
  }
  std::filesystem::remove_all(store);
}

// A data file of the store changed by another process at the same size (a
// test standing in for another writer of the account) is a changed file:
// the simulator serves its new bytes and moves its stamp by at least a
// millisecond (the client's unit), whether the change came while it served
// the store or while none did. Nothing else moves the stamp.
TEST(GatewaySimRequests, OutsideChangeOfTheBytesMovesTheStamp) {
  struct Row {
    const char* name;
    bool change;
    bool restart;  // the change is made while no simulator serves the store
  };
  const Row rows[] = {{"unchanged", false, false},
                      {"changed while served", true, false},
                      {"changed while not served", true, true}};
  const std::string payload(5000, 'a');
  const std::string other(5000, 'b');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string store = SimTest::MakeTempDir("stamp_store");
    // The stamp and size the simulator on `store` gives, and the bytes.
    const auto look = [&](Sim& sim, uint64_t* time, std::string* bytes) {
      Peer p;
      ASSERT_TRUE(p.Connect(sim.port()));
      ASSERT_EQ(p.Short(SimTest::kGetFileInfo, Bytes().str("f").str("box")), 0u);
      *time = p.c.ReadU64();
      EXPECT_EQ(p.c.ReadU64(), payload.size());
      p.c.ReadU64();  // physical size
      *bytes = p.ReadFile("f", "box", 0, payload.size());
    };
    auto sim = std::make_unique<Sim>(std::vector<std::string>{}, store);
    uint64_t before = 0, after = 0;
    std::string bytes;
    {
      Peer p;
      ASSERT_TRUE(p.Connect(sim->port()));
      ASSERT_EQ(p.Replace("f", "box", 0, payload), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(look(*sim, &before, &bytes));
    // Past the file system's tick of the simulator's own write.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (row.restart) {
      EXPECT_EQ(sim->Stop(), 0);
    }
    if (row.change) {
      std::vector<std::filesystem::path> data;
      for (const auto& entry : std::filesystem::directory_iterator(store))
        if (entry.path().extension() == ".data") data.push_back(entry.path());
      ASSERT_EQ(data.size(), 1u);
      std::ofstream(data[0], std::ios::binary) << other;
    }
    if (row.restart) sim = std::make_unique<Sim>(std::vector<std::string>{}, store);
    ASSERT_NO_FATAL_FAILURE(look(*sim, &after, &bytes));
    EXPECT_TRUE(bytes == (row.change ? other : payload)) << bytes.substr(0, 20);
    if (row.change) {
      EXPECT_GT(after / 1000, before / 1000);
    } else {
      EXPECT_EQ(after, before);
    }
    sim.reset();
    std::filesystem::remove_all(store);
  }
}

TEST(GatewaySimRequests, UploadSamplesMustHaveTheAnnouncedSizes) {
  struct Case {
    const char* what;
    Bytes samples;
  };
  const Case cases[] = {
      {"short non-last sample", Bytes().raw({3, 0, 0, 0, 'a', 'b', 'c'})},
      {"empty sample", Bytes().raw({0, 0, 0, 0x80})},
      {"last sample above the size", Bytes().raw({5, 0, 0, 0x80, 1, 2, 3, 4, 5})},
      {"length above every cap", Bytes().raw({0xff, 0xff, 0xff, 0x7f})},
  };
  for (const Case& c : cases) {
    Sim sim({"--sample-size", "4"});
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_EQ(p.Stream(SimTest::kReplaceFile, Bytes().str("x").str("box").u64(0)), 0u) << c.what;
    p.c.ReadU32();
    p.c.ReadU64();
    ASSERT_TRUE(p.c.Send(c.samples));
    EXPECT_TRUE(p.c.ServerClosed()) << c.what;
    EXPECT_EQ(sim.Stat("violations"), 1) << c.what;
    // The broken replace created nothing.
    Peer q;
    ASSERT_TRUE(q.Connect(sim.port()));
    EXPECT_EQ(q.Short(SimTest::kGetFileSize, Bytes().str("x").str("box")), kNotFound) << c.what;
  }
}

TEST(GatewaySimRequests, OversizeLengthsAndEmbeddedZerosAreRefused) {
  Sim sim({});
  {
    // A name length above the cap ends the connection before any allocation.
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_TRUE(p.c.Send(Bytes::Short(SimTest::kGetFileSize, 1).u32(0x7fffffff)));
    EXPECT_TRUE(p.c.ServerClosed());
    EXPECT_EQ(sim.Stat("violations"), 1);
  }
  {
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_TRUE(
        p.c.Send(Bytes::Short(SimTest::kSparseFile, 1).str("a").str("b").u64(0).u32(0x10000000)));
    EXPECT_TRUE(p.c.ServerClosed());
    EXPECT_EQ(sim.Stat("violations"), 2);
  }
  {
    // A name with a zero byte is refused, not cut short; the connection goes on.
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    EXPECT_EQ(p.Replace("ok", "box", 0, "data"), 0u);
    EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str(std::string("ok\0tail", 7)).str("box")),
              kInvalid);
    EXPECT_EQ(p.Replace(std::string("ok\0x", 4), "box", 0, "zz"), kInvalid);
    EXPECT_EQ(p.ReadFile("ok", "box", 0, 4), "data");
  }
}

TEST(GatewaySimLocks, LevelsConflictAndIdsAreChecked) {
  Sim sim({});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  ASSERT_EQ(p.Replace("f", "s", 0, "0123"), 0u);
  auto lock = [&p](uint64_t id, uint8_t type, uint32_t* status) {
    *status = p.Short(SimTest::kLockFile, Bytes().str("f").str("s").u64(id).u8(type));
    return *status == 0 ? p.c.ReadU64() : 0;
  };
  uint32_t status = 0;
  uint64_t a = lock(0, 2, &status);
  ASSERT_EQ(status, 0u);
  lock(0, 0, &status);
  EXPECT_EQ(status, kLockConflict);  // exclusive blocks shared
  EXPECT_EQ(p.Stream(SimTest::kAppendFile, Bytes().str("f").str("s").u64(0)), kLockConflict);
  EXPECT_EQ(p.Short(SimTest::kDeleteFile, Bytes().str("f").str("s").u64(0)), kLockConflict);
  EXPECT_EQ(p.Short(SimTest::kUnlockFile, Bytes().str("f").str("s").u64(a + 1)), kLockInvalid);
  EXPECT_EQ(p.Short(SimTest::kUnlockFile, Bytes().str("g").str("s").u64(a)), kLockInvalid);
  lock(0, 3, &status);
  EXPECT_EQ(status, kInvalid);

  // Down to shared under the same id; then shared and one normal fit beside it.
  EXPECT_EQ(lock(a, 0, &status), a);
  uint64_t b = lock(0, 0, &status);
  EXPECT_EQ(status, 0u);
  uint64_t c = lock(0, 1, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_NE(b, c);
  lock(0, 1, &status);
  EXPECT_EQ(status, kLockConflict);  // a second normal
  // The holder of the normal lock may append; nobody may delete.
  ASSERT_EQ(p.Stream(SimTest::kAppendFile, Bytes().str("f").str("s").u64(c)), 0u);
  uint32_t size = p.c.ReadU32();
  uint32_t first = p.c.ReadU32();
  EXPECT_EQ(p.c.ReadU64(), 4u);
  p.c.ReadU64();
  ASSERT_TRUE(p.SendSamples("45", first ? first : size, size));
  EXPECT_EQ(p.c.ReadU32(), 0u);
  EXPECT_EQ(p.Short(SimTest::kDeleteFile, Bytes().str("f").str("s").u64(c)), kLockConflict);
  for (uint64_t id : {a, b, c}) {
    EXPECT_EQ(p.Short(SimTest::kUnlockFile, Bytes().str("f").str("s").u64(id)), 0u);
  }
  EXPECT_EQ(p.Short(SimTest::kDeleteFile, Bytes().str("f").str("s").u64(0)), 0u);
}

TEST(GatewaySimLocks, LockOfAMissingFileAndLeaseExpiry) {
  // The lease is long enough for the first steps to fit in it on a loaded
  // machine, short enough to wait out.
  Sim sim({"--lease-ms", "1000"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  // A client locks a file it is about to create.
  ASSERT_EQ(p.Short(SimTest::kLockFile, Bytes().str("new").str("s").u64(0).u8(2)), 0u);
  uint64_t id = p.c.ReadU64();
  EXPECT_EQ(p.Short(SimTest::kExtendedOpenCreate, Bytes().str("new").str("s").u8(1).u64(0).u8(3)),
            kLockConflict);
  ASSERT_EQ(p.Short(SimTest::kExtendedOpenCreate, Bytes().str("new").str("s").u8(1).u64(id).u8(2)),
            0u);
  EXPECT_EQ(p.c.ReadU64(), id);
  p.c.Read(24);
  // Unrefreshed, the lock lapses (well past the lease).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(p.Short(SimTest::kLockFile, Bytes().str("new").str("s").u64(id).u8(2)), kLockInvalid);
  ASSERT_EQ(p.Short(SimTest::kLockFile, Bytes().str("new").str("s").u64(0).u8(2)), 0u);
  EXPECT_NE(p.c.ReadU64(), id);
}

TEST(GatewaySimListing, KeysFollowTheLayoutOfTheCertificate) {
  Sim sim({});
  {
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_EQ(p.Replace("f1", "boxA", 0, "1"), 0u);
    ASSERT_EQ(p.Replace("f2", "boxA", 0, "22"), 0u);
    ASSERT_EQ(p.Replace("g", "boxB", 0, "333"), 0u);
    ASSERT_EQ(p.Replace("1234#alice::box::h", "", 0, "4444"), 0u);
  }
  using Listing = std::map<std::string, uint64_t>;
  struct Case {
    const char* cert;
    std::string prefix;
    Listing expected;
  };
  const Case cases[] = {
      {"user", "", {{"f1::boxA", 1}, {"f2::boxA", 2}, {"g::boxB", 3}, {"1234#alice::box::h::", 4}}},
      {"unstructured",
       "",
       {{"f1::boxA", 1}, {"f2::boxA", 2}, {"g::boxB", 3}, {"1234#alice::box::h::", 4}}},
      {"enterprise",
       "",
       {{"boxA::f1", 1}, {"boxA::f2", 2}, {"boxB::g", 3}, {"::1234#alice::box::h", 4}}},
      {"enterprise", "boxA::", {{"f1", 1}, {"f2", 2}}},
      {"enterprise", "boxC::", {}},
      {"admin", "1234#alice::box::", {{"h", 4}}},
      {"admin", "", {{"f1::boxA", 1}, {"f2::boxA", 2}, {"g::boxB", 3}, {"1234#alice::box::h", 4}}},
  };
  for (const Case& c : cases) {
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port(), c.cert));
    EXPECT_EQ(p.List(c.prefix), c.expected) << c.cert << " '" << c.prefix << "'";
  }
}

TEST(GatewaySimSparse, HolesShowInDataAllocationAndPhysicalSize) {
  Sim sim({"--fragment-size", "4096", "--block-size", "1024"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  std::string data(10000, 'x');
  ASSERT_EQ(p.Replace("sp", "s", 0, data), 0u);
  EXPECT_EQ(p.Short(SimTest::kSparseFile, Bytes().str("sp").str("s").u64(0).u32(1).u64(4096)),
            kInvalid);  // an odd list
  ASSERT_EQ(
      p.Short(SimTest::kSparseFile, Bytes().str("sp").str("s").u64(0).u32(2).u64(4096).u64(8192)),
      0u);
  auto alloc = [&p](uint64_t offset) {
    std::vector<uint32_t> words;
    if (p.Short(SimTest::kGetAllocationInfo, Bytes().str("sp").str("s").u64(offset)) != 0) {
      return std::vector<uint32_t>{0xdead};
    }
    EXPECT_EQ(p.c.ReadU32(), 4096u);  // fragment size first
    EXPECT_EQ(p.c.ReadU32(), 1024u);  // then block size
    uint32_t n = p.c.ReadU32();
    for (uint32_t i = 0; i < n && i < 1000; ++i) words.push_back(p.c.ReadU32());
    return words;
  };
  EXPECT_EQ(alloc(0), (std::vector<uint32_t>{4, 0, 2}));
  EXPECT_EQ(alloc(5000), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(alloc(10000), (std::vector<uint32_t>{}));
  std::string expected = data;
  std::fill(expected.begin() + 4096, expected.begin() + 8192, '\0');
  EXPECT_EQ(p.ReadFile("sp", "s", 0, 10000), expected);
  ASSERT_EQ(p.Short(SimTest::kGetFileInfo, Bytes().str("sp").str("s")), 0u);
  p.c.ReadU64();
  EXPECT_EQ(p.c.ReadU64(), 10000u);
  EXPECT_EQ(p.c.ReadU64(), 6u * 1024);
}

TEST(GatewaySimSwap, ExchangesContents) {
  Sim sim({});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  ASSERT_EQ(p.Replace("a", "s", 0, "first"), 0u);
  ASSERT_EQ(p.Replace("b", "t", 0, "second"), 0u);
  EXPECT_EQ(p.Short(SimTest::kSwapFiles, Bytes().str("a").str("b").str("s").str("t").u64(0).u64(0)),
            0u);
  EXPECT_EQ(p.ReadFile("a", "s", 0, 100), "second");
  EXPECT_EQ(p.ReadFile("b", "t", 0, 100), "first");
  EXPECT_EQ(
      p.Short(SimTest::kSwapFiles, Bytes().str("a").str("zz").str("s").str("t").u64(0).u64(0)),
      kNotFound);
}

// Names and suffixes are compared as the storage compares them, without
// regard to letter case (Latin and beyond): any spelling reaches the file,
// which keeps the spelling it was made with, a replace of another spelling
// replaces it, and the store read again by a new simulator keeps one file.
TEST(GatewaySimNames, LetterCaseDoesNotMakeAnotherFile) {
  const std::string store = SimTest::MakeTempDir("case_store") + "/store";
  const std::string cyrillic = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";        // Ключ
  const std::string cyrillic_upper = "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7";  // КЛЮЧ
  {
    Sim sim({}, store);
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_EQ(p.Replace("SampleD.ybk", "Box", 0, "first"), 0u);
    EXPECT_EQ(p.ReadFile("sampled.YBK", "box", 0, 100), "first");
    ASSERT_EQ(p.Replace("SAMPLED.ybk", "BOX", 0, "second"), 0u);
    EXPECT_EQ(p.ReadFile("SampleD.ybk", "Box", 0, 100), "second");
    EXPECT_EQ(p.List(""), (std::map<std::string, uint64_t>{{"SampleD.ybk::Box", 6}}));
    ASSERT_EQ(p.Replace(cyrillic + ".ybk", "Box", 0, "third"), 0u);
    ASSERT_EQ(p.Replace("other", "Box", 0, "fourth"), 0u);
    EXPECT_EQ(
        p.Short(
            SimTest::kSwapFiles,
            Bytes().str(cyrillic_upper + ".YBK").str("OTHER").str("box").str("bOx").u64(0).u64(0)),
        0u);
    EXPECT_EQ(p.ReadFile(cyrillic + ".ybk", "Box", 0, 100), "fourth");
    EXPECT_EQ(p.Short(SimTest::kDeleteFile, Bytes().str("sampleD.ybk").str("box").u64(0)), 0u);
    EXPECT_EQ(p.ReadFile("SampleD.ybk", "Box", 0, 100), "<status 0x980028>");
  }
  Sim sim({}, store);
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  EXPECT_EQ(p.List(""),
            (std::map<std::string, uint64_t>{{cyrillic + ".ybk::Box", 6}, {"other::Box", 5}}));
}

// A listing's prefix is compared as names are, character by character: the
// Kelvin sign (three bytes) is the storage's "k" (one), so its prefix ends
// in the key where the key's own characters end.
TEST(GatewaySimNames, PrefixWhoseFoldingChangesItsLengthListsTheBox) {
  Sim sim({"--layout", "enterprise"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  const std::string kelvin = "\xE2\x84\xAA";
  ASSERT_EQ(p.Replace("image", "KB", 0, "x"), 0u);
  ASSERT_EQ(p.Replace("other", kelvin + "C", 0, "yy"), 0u);
  EXPECT_EQ(p.List(kelvin + "B::"), (std::map<std::string, uint64_t>{{"image", 1}}));
  EXPECT_EQ(p.List("kB::"), (std::map<std::string, uint64_t>{{"image", 1}}));
  EXPECT_EQ(p.List("kc::"), (std::map<std::string, uint64_t>{{"other", 2}}));
  EXPECT_EQ(p.List(kelvin), (std::map<std::string, uint64_t>{{"B::image", 1}, {"C::other", 2}}));
  EXPECT_EQ(p.List("KB::image"), (std::map<std::string, uint64_t>{}));
}

TEST(GatewaySimQuota, ReportsAndEnforcesTheLimits) {
  Sim sim({"--quota-data-hard", "10", "--quota-data-soft", "8"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  ASSERT_EQ(p.Replace("q", "s", 0, "12345678"), 0u);
  ASSERT_EQ(p.Short(SimTest::kGetQuota, Bytes().str("")), 0u);
  std::vector<uint8_t> q = p.c.Read(48);
  Cursor c{q};
  EXPECT_EQ(c.u64(), 10u);
  EXPECT_EQ(c.u64(), 8u);
  EXPECT_EQ(c.u64(), 8u);  // in use
  EXPECT_EQ(c.u64(), 1000000u);
  EXPECT_EQ(c.u64(), 1000000u);
  EXPECT_EQ(c.u64(), 1u);  // one file
  // An append beyond the hard limit ends with the disk-full final status.
  ASSERT_EQ(p.Stream(SimTest::kAppendFile, Bytes().str("q").str("s").u64(0)), 0u);
  uint32_t size = p.c.ReadU32();
  uint32_t first = p.c.ReadU32();
  p.c.ReadU64();
  EXPECT_EQ(p.c.ReadU64(), 2u);  // bytes still allowed
  ASSERT_TRUE(p.SendSamples("abcd", first ? first : size, size));
  EXPECT_EQ(p.c.ReadU32(), kDiskFull);
  EXPECT_EQ(p.ReadFile("q", "s", 0, 100), "12345678");

  Sim reported({"--quota-data-current", "18446744073709551615"});
  Peer r;
  ASSERT_TRUE(r.Connect(reported.port()));
  ASSERT_EQ(r.Short(SimTest::kGetQuota, Bytes().str("")), 0u);
  r.c.Read(16);
  EXPECT_EQ(r.c.ReadU64(), UINT64_MAX);
}

}  // namespace
