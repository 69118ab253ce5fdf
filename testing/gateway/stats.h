// Counters and the request log of the simulator.
//
// The statistics file (--stats) is rewritten after every connection and
// every request, as "key=value" lines, so that a test can read the counters
// at any moment:
//   connections=N          TCP connections accepted
//   tls_ok=N, tls_failed=N TLS set-ups that succeeded / failed
//   handshakes=N           Handshake requests parsed
//   requests=N             requests parsed (Handshake included)
//   violations=N           connections ended for a protocol violation
//   method.<Name>=N        requests per method (Unknown for others)
//   last_sni=..., last_subject=...   of the last TLS set-up that succeeded
// The log (--log) gets one line per parsed request with its fields, and one
// per TLS set-up and per violation. Text from the network is escaped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace GatewaySim {

// Quotes outside text for a log line: printable ASCII stays, except '"' and
// '\', which are escaped like every other byte as \xHH.
std::string Escape(const std::string& text);

class Stats {
 public:
  ~Stats();
  // Either path may be empty.
  bool Open(const std::string& stats_path, const std::string& log_path, std::string* error);

  // Counts a new TCP connection and returns its number (from 1).
  uint64_t BeginConnection();
  void TlsResult(uint64_t conn, bool ok, const std::string& sni, const std::string& subject,
                 const std::string& failure);
  // Counts a parsed request of the method and returns which call of that
  // method it is (from 1).
  uint64_t CountRequest(const std::string& method);
  void CountViolation(uint64_t conn, const std::string& why);
  // Writes one line to the log.
  void Log(const std::string& line);

 private:
  void WriteStatsLocked();

  std::mutex mutex_;
  std::string stats_path_;
  FILE* log_ = nullptr;
  uint64_t connections_ = 0;
  uint64_t tls_ok_ = 0;
  uint64_t tls_failed_ = 0;
  uint64_t requests_ = 0;
  uint64_t violations_ = 0;
  std::map<std::string, uint64_t> per_method_;
  std::string last_sni_;
  std::string last_subject_;
};

}  // namespace GatewaySim
