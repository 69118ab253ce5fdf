// Command-line options of ov_gateway_sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "listing.h"

namespace GatewaySim {

enum class LegacyMode { kNone, kStatus, kClose };

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string cert_file, key_file, ca_file;
  std::string store_dir;  // empty: a new temporary directory
  int tls_max = 0x0303;   // TLS 1.2
  std::string log_path;
  std::string stats_path;
  std::vector<Fault> faults;
  LegacyMode legacy = LegacyMode::kNone;
  Layout layout = Layout::kAuto;
  std::vector<uint32_t> caps = {1, 2, 3};
  std::string server_name = "ov_gateway_sim";
  uint32_t version[3] = {1, 7, 0};
  uint32_t sample_size = 65536;       // announced for AppendFile / ReplaceFile
  uint32_t first_sample_size = 0;     // announced for AppendFile (0: as sample size)
  uint32_t read_sample_size = 65536;  // largest sample sent for ReadFile
  uint32_t fragment_size = 65536;
  uint32_t block_size = 4096;
  uint64_t quota_data_hard = 1ull << 40;
  uint64_t quota_data_soft = 1ull << 40;
  std::optional<uint64_t> quota_data_current;  // reported instead of the real use
  uint64_t quota_inode_hard = 1000000;
  uint64_t quota_inode_soft = 1000000;
  uint64_t lease_ms = 360000;
};

// Largest sample size the simulator announces or accepts.
inline constexpr uint32_t kMaxSampleSize = 64u << 20;

enum class ParseResult { kRun, kHelp, kError };

ParseResult ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* UsageText();

}  // namespace GatewaySim
