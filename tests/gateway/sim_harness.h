// Test harness for the gateway simulator: makes the test PKI once, starts
// ov_gateway_sim on a free loopback port, and talks to it through a raw
// OpenSSL client with requests encoded by hand, byte by byte. Nothing here
// uses the simulator's own codec or the storage client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace SimTest {

// Method codes of the storage protocol.
enum : uint64_t {
  kAppendFile = 0xB39BE649352837A0ull,
  kReplaceFile = 0x3F77F91A127042A4ull,
  kReadFile = 0xCD4348AA14506957ull,
  kSparseFile = 0x9829A4998973610Aull,
  kRenameFile = 0x06E3BC0C13FB4D1Aull,
  kSwapFiles = 0xA6332FF2AC61EFD6ull,
  kDeleteFile = 0xA164C38B156B6F33ull,
  kGetFileSize = 0x4B77D3A9F86546F7ull,
  kGetFileInfo = 0x03C0619BE3F3C540ull,
  kGetFileInfoList = 0x47FA157DF7D1CCB7ull,
  kLockFile = 0x75197F49275C44B9ull,
  kUnlockFile = 0xAE9DD83CB44E4ACAull,
  kGetQuota = 0xF498EAF781FDE6ECull,
  kGetAllocationInfo = 0xCB18EF28539E65B6ull,
  kExtendedOpenCreate = 0x56525704DD904E10ull,
  kHandshake = 0x848129F9E6D41225ull,
};

inline std::string MakeTempDir(const std::string& tag) {
  return TestSupport::MakeTempDir("ov_" + tag);
}

// Little-endian request builder.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(uint16_t x) { return u8(x & 0xff).u8(x >> 8); }
  Bytes& u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  // A short request header: method code and invoke id.
  static Bytes Short(uint64_t method, uint64_t id) { return Bytes().u64(method).u64(id); }
  static Bytes Stream(uint64_t method) { return Bytes().u64(method); }
};

// Bounds-checked little-endian reader over received bytes.
struct Cursor {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  bool ok = true;
  bool Need(size_t n) {
    if (!ok || b.size() - pos < n) ok = false;
    return ok;
  }
  uint64_t Le(size_t n) {
    if (!Need(n)) return 0;
    uint64_t x = 0;
    for (size_t i = n; i-- > 0;) x = (x << 8) | b[pos + i];
    pos += n;
    return x;
  }
  uint16_t u16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t u64() { return Le(8); }
  std::string str() {
    uint32_t n = u32();
    if (!Need(n)) return "";
    std::string s(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
    pos += n;
    return s;
  }
  bool AtEnd() const { return ok && pos == b.size(); }
};

inline std::string RunDir() {
  return TestSupport::BinaryDir();
}

// The test PKI, made once per build tree (the script does nothing when the
// set is complete, and serialises test programs that ask at the same time).
inline const std::string& Pki() {
  static const std::string dir = [] {
    std::string d = RunDir() + "/test_pki";
    std::string command =
        "'" + TestSupport::SourcePath("testing/pki/make_pki.sh") + "' '" + d + "' >/dev/null";
    if (std::system(command.c_str()) != 0) return std::string();
    return d;
  }();
  return dir;
}

// One running ov_gateway_sim.
class Sim {
 public:
  // Starts the simulator with the test PKI, a store (a new one when empty),
  // a log and a statistics file, and the extra arguments.
  explicit Sim(const std::vector<std::string>& extra, std::string store = "") {
    EXPECT_FALSE(Pki().empty()) << "testing/pki/make_pki.sh failed";
    work_ = MakeTempDir("gateway_sim");
    store_ = store.empty() ? work_ + "/store" : store;
    std::vector<std::string> args = {RunDir() + "/ov_gateway_sim",
                                     "--pki",
                                     Pki(),
                                     "--store",
                                     store_,
                                     "--log",
                                     work_ + "/log",
                                     "--stats",
                                     work_ + "/stats"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The simulator ends with the test: a test process that dies leaves
      // no simulator behind holding the test runner's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      // A test that takes the cancel signals on a thread of its own blocks
      // them; the simulator must still stop on SIGTERM.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Wait for "listening on 127.0.0.1:PORT" (generous: a loaded machine).
    std::string text;
    while (pid_ > 0 && text.find('\n', text.find("listening on ")) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    size_t at = text.find("listening on 127.0.0.1:");
    if (at != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 23));
  }
  ~Sim() {
    // A clean stop also means no sanitizer report in the simulator.
    EXPECT_EQ(Stop(), 0) << "exit status of ov_gateway_sim";
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  uint16_t port() const { return port_; }
  const std::string& store() const { return store_; }

  // Stops with SIGTERM; returns the exit status (0 for a clean stop).
  int Stop() {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  std::map<std::string, std::string> Stats() const {
    std::map<std::string, std::string> values;
    std::ifstream in(work_ + "/stats");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
  int Stat(const std::string& key) const {
    auto values = Stats();
    return values.count(key) ? std::atoi(values[key].c_str()) : -1;
  }
  // The counter once it reaches `expected`, or its last value after
  // `timeout_ms`: the simulator writes its counters after the client may
  // already have seen the outcome they count.
  int StatWhen(const std::string& key, int expected, int timeout_ms = 5000) const {
    int value = Stat(key);
    for (int waited = 0; value != expected && waited < timeout_ms; waited += 10) {
      usleep(10 * 1000);
      value = Stat(key);
    }
    return value;
  }
  // The request log; a request's line is written after its reply, so stop
  // the simulator first to be sure of the last one.
  std::string Log() const {
    std::ifstream in(work_ + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string work_;
  std::string store_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int exit_status_ = -1;
};

// A raw TLS client with exact reads; every read gives up after 20 seconds
// so that a fault in the simulator fails a test instead of hanging it.
class Client {
 public:
  ~Client() { Close(); }

  // Connects with the named client certificate of the PKI ("" for none).
  // On failure, tls_reason() is the reason of the TLS library's first error
  // (for an alert from the server: 1045 expired, 1044 revoked, 1048 unknown CA).
  bool Connect(uint16_t port, const std::string& cert, const std::string& sni = "") {
    // The simulator may close a connection before or during the handshake
    // (a fault it was asked for); a write to it must fail, not end the test.
    static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx_, (Pki() + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
      if (SSL_CTX_use_certificate_file(ctx_, (Pki() + "/" + cert + ".pem").c_str(),
                                       SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, (Pki() + "/" + cert + ".key").c_str(),
                                      SSL_FILETYPE_PEM) != 1) {
        return false;
      }
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      tls_reason_ = ERR_GET_REASON(ERR_peek_error());
      ERR_clear_error();
      return false;
    }
    return true;
  }

  bool Send(const Bytes& b) {
    size_t sent = 0;
    return ssl_ && SSL_write_ex(ssl_, b.v.data(), b.v.size(), &sent) == 1 && sent == b.v.size();
  }

  // Reads exactly n bytes.
  bool Read(size_t n, std::vector<uint8_t>* out) {
    out->assign(n, 0);
    size_t done = 0;
    while (done < n) {
      size_t got = 0;
      if (!ssl_ || SSL_read_ex(ssl_, out->data() + done, n - done, &got) != 1) {
        ERR_clear_error();
        out->resize(done);
        return false;
      }
      done += got;
    }
    return true;
  }
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out;
    Read(n, &out);
    return out;
  }
  uint32_t ReadU32() {
    std::vector<uint8_t> b = Read(4);
    Cursor c{b};
    return c.u32();
  }
  uint64_t ReadU64() {
    std::vector<uint8_t> b = Read(8);
    Cursor c{b};
    return c.u64();
  }
  std::string ReadString() {
    uint32_t n = ReadU32();
    if (n > (1u << 20)) return "<too long>";
    std::vector<uint8_t> b = Read(n);
    return std::string(b.begin(), b.end());
  }

  // True when the server has closed the connection: a read gets nothing.
  bool ServerClosed() {
    uint8_t byte;
    size_t got = 0;
    bool closed = !ssl_ || SSL_read_ex(ssl_, &byte, 1, &got) != 1;
    ERR_clear_error();
    return closed;
  }

  // Reads a short reply header; returns the status and stores the echoed id.
  uint32_t ShortHeader(uint64_t* id) {
    uint32_t status = ReadU32();
    *id = ReadU64();
    return status;
  }

  int tls_reason() const { return tls_reason_; }

  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int tls_reason_ = 0;
};

}  // namespace SimTest

namespace SimTest {

// A connection that speaks requests: sends header and body, reads the reply
// header and checks the echoed invoke id of short replies.
class Peer {
 public:
  bool Connect(uint16_t port, const std::string& cert = "user") { return c.Connect(port, cert); }

  // Sends a short request; returns the reply status (the body follows on c).
  uint32_t Short(uint64_t method, const Bytes& body) {
    uint64_t id = next_id_++;
    Bytes req = Bytes::Short(method, id).raw(body.v);
    if (!c.Send(req)) return 0xFFFFFFFF;
    uint64_t echoed = 0;
    uint32_t status = c.ShortHeader(&echoed);
    last_echo_ok = echoed == id;
    return status;
  }
  // Sends a stream request; returns the reply status.
  uint32_t Stream(uint64_t method, const Bytes& body) {
    if (!c.Send(Bytes::Stream(method).raw(body.v))) return 0xFFFFFFFF;
    return c.ReadU32();
  }

  // Sends data as samples of the given sizes (the first of first_size).
  bool SendSamples(const std::string& data, uint32_t first_size, uint32_t size) {
    size_t pos = 0;
    uint32_t expected = first_size;
    do {
      size_t n = std::min<size_t>(expected, data.size() - pos);
      bool last = pos + n == data.size();
      Bytes s;
      s.u32(static_cast<uint32_t>(n) | (last ? 0x80000000u : 0));
      s.v.insert(s.v.end(), data.begin() + static_cast<long>(pos),
                 data.begin() + static_cast<long>(pos + n));
      if (!c.Send(s)) return false;
      pos += n;
      expected = size;
      if (last) return true;
    } while (true);
  }

  // Reads samples up to the last one; returns their data, or "<bad>".
  std::string ReadSamples(uint32_t max, std::vector<uint32_t>* prefixes = nullptr) {
    std::string data;
    while (true) {
      std::vector<uint8_t> head;
      if (!c.Read(4, &head)) return "<bad>";
      Cursor cur{head};
      uint32_t prefix = cur.u32();
      if (prefixes) prefixes->push_back(prefix);
      uint32_t n = prefix & 0x7fffffffu;
      if (n > max) return "<bad>";
      std::vector<uint8_t> b;
      if (!c.Read(n, &b)) return "<bad>";
      data.append(b.begin(), b.end());
      if (prefix & 0x80000000u) return data;
    }
  }

  // Replaces a file's content with data sent in samples; returns the final
  // status (or the reply status when it is not 0).
  uint32_t Replace(const std::string& name, const std::string& suffix, uint64_t lock,
                   const std::string& data) {
    uint32_t status = Stream(kReplaceFile, Bytes().str(name).str(suffix).u64(lock));
    if (status != 0) return status;
    uint32_t size = c.ReadU32();
    c.ReadU64();  // quota
    if (!SendSamples(data, size, size)) return 0xFFFFFFFF;
    return c.ReadU32();
  }

  // Reads [offset, offset + size) of a file; "<status 0x...>" when refused.
  std::string ReadFile(const std::string& name, const std::string& suffix, uint64_t offset,
                       uint64_t size) {
    uint32_t status = Stream(kReadFile, Bytes().str(name).str(suffix).u64(offset).u64(size));
    if (status != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "<status 0x%x>", status);
      return buf;
    }
    uint32_t max = c.ReadU32();
    std::string data = ReadSamples(max);
    uint32_t final_status = c.ReadU32();
    return final_status == 0 ? data : "<final " + std::to_string(final_status) + ">";
  }

  // GetFileInfoList: listed name -> logical size; status in *status.
  std::map<std::string, uint64_t> List(const std::string& prefix, uint32_t* status = nullptr) {
    std::map<std::string, uint64_t> entries;
    uint32_t s = Short(kGetFileInfoList, Bytes().str(prefix));
    if (status) *status = s;
    if (s != 0) return entries;
    uint32_t n = c.ReadU32();
    for (uint32_t i = 0; i < n && i < 100000; ++i) {
      std::string key = c.ReadString();
      c.ReadU64();
      entries[key] = c.ReadU64();
      c.ReadU64();
    }
    return entries;
  }

  Client c;
  bool last_echo_ok = false;

 private:
  uint64_t next_id_ = 1;
};

}  // namespace SimTest
