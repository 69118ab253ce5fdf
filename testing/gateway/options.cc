// Command-line options of ov_gateway_sim.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace GatewaySim {

namespace {

// Turns the command line into an Options object and holds the help text. ParseOptions walks the
// arguments from left to right, splits each into a name and a value, and stores the value as text
// or passes it through the parsing helpers. A repeated option replaces the earlier value, except
// --fault, which adds to a list. Values are stored while they are being checked, so after kError
// the object may be partly changed and should not be used.
bool ParseU64(const std::string& text, uint64_t* value) {
  // strtoull itself would skip leading spaces and take a sign, turning "-1" into the largest
  // value, so the text has to start with a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal and
  // gives 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Overflow shows only in errno, which is why it is cleared before the call. The end test refuses
  // trailing text such as "64k".
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseU32(const std::string& text, uint32_t* value, uint64_t max = UINT32_MAX) {
  uint64_t v = 0;
  // The value is compared with max while still 64 bits wide, so 4294967296 is refused instead of
  // being cut to 0. On failure *value keeps what it had.
  if (!ParseU64(text, &v) || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ParseList(const std::string& text, std::vector<uint32_t>* list, char separator) {
  list->clear();
  // An empty text is a valid empty list, so "--caps=" announces no capabilities.
  if (text.empty()) return true;
  std::istringstream in(text);
  std::string item;
  // An empty item between two separators fails to parse, so "1,,2" is refused. A single separator
  // at the end is accepted, as getline yields no item after it.
  while (std::getline(in, item, separator)) {
    uint32_t v = 0;
    if (!ParseU32(item, &v, 8191)) return false;
    list->push_back(v);
  }
  return true;
}

}  // namespace

// The defaults in parentheses are typed by hand and repeat the initial values in Options, so
// change both together.
const char* UsageText() {
  return R"(Usage: ov_gateway_sim [options]
A local storage gateway for tests and demonstrations: a TLS server that
requires a client certificate from the test CA and serves the storage
protocol from a store directory. Prints "listening on HOST:PORT" when ready;
stops on SIGINT or SIGTERM.

  --host ADDR              numeric address to listen on (127.0.0.1)
  --port N                 port; 0 picks a free one (0)
  --pki DIR                take server.pem, server.key and ca.pem from DIR
                           (as made by testing/pki/make_pki.sh)
  --cert FILE, --key FILE  server certificate and key (PEM)
  --ca FILE                CA that client certificates must chain to
  --store DIR              store directory (made when missing; default a new
                           temporary directory, printed at start)
  --tls-max 1.2|1.3        highest TLS version (1.2)
  --log FILE               append one line per parsed request
  --stats FILE             counters, rewritten after every request
  --fault SPEC             inject a fault (repeatable); SPEC is
                           method=NAME[,nth=N[-M]][,conn=N][,match=TEXT...],
                           ACTION...
                           match=TEXT: only requests whose logged fields
                           contain TEXT (repeatable: all of them); nth then
                           counts the matching requests only.
                           NAME: a method (AppendFile, ReplaceFile, ReadFile,
                           SparseFile, RenameFile, SwapFiles, DeleteFile,
                           GetFileSize, GetFileInfo, GetFileInfoList, LockFile,
                           UnlockFile, GetQuota, GetAllocationInfo,
                           ExtendedOpenCreate, Handshake), any, or Connect.
                           ACTION: status=0xS, final-status=0xS,
                           invoke-id=wrong, close=before-header|mid-body|
                           mid-sample|after-reply, delay=MS, sample-delay=MS,
                           oversize-sample, short-read=N, last-empty,
                           start-offset=N, sample-size=N, first-sample-size=N,
                           other-writer=END (another client rewrites each
                           file whose name ends with END, at its size),
                           redirect=HOST:PORT, redirect-type=N, redirect-nul,
                           caps=A+B, fewer-caps,
                           reject=expired|revoked|unknown-ca|
                           bad-certificate (Connect)
  --legacy status|close    act as a gateway older than the handshake: the
                           Handshake, GetQuota and GetAllocationInfo requests
                           get status 0x9800E0, or the connection is closed
  --layout MODE            listing layout: auto (from the client certificate),
                           consumer, enterprise or admin (auto)
  --caps LIST              capability numbers, comma-separated (1,2,3)
  --server-name TEXT       name sent in the handshake reply (ov_gateway_sim)
  --version A.B.C          version sent in the handshake reply (1.7.0)
  --sample-size N          sample size announced for uploads (65536)
  --first-sample-size N    first sample size announced for appends (0)
  --read-sample-size N     largest sample sent for reads (65536)
  --fragment-size N        allocation info fragment size (65536)
  --block-size N           allocation info block size (4096)
  --quota-data-hard N      data hard limit in bytes (2^40); uploads beyond
                           it fail with 0x98005D
  --quota-data-soft N      data soft limit in bytes (2^40)
  --quota-data-current N   report this data use instead of the real one
  --quota-inode-hard N     file count hard limit (1000000)
  --quota-inode-soft N     file count soft limit (1000000)
  --lease-ms N             lock lease: a lock not refreshed within it lapses
                           (360000)
  --help                   this text
)";
}

ParseResult ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    std::string value;
    size_t eq = arg.find('=');
    // Only the first "=" splits, so a value may contain more of them:
    // "--fault=method=ReadFile,nth=2" gives the value "method=ReadFile,nth=2".
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--port --help" tries "--help" as a
      // port number and fails.
      value = argv[++i];
    } else {
      *error = "option " + arg + " needs a value (or is unknown)";
      return ParseResult::kError;
    }
    bool ok = true;
    uint64_t n = 0;
    if (arg == "--host") {
      o->host = value;
    } else if (arg == "--port") {
      // n stays 0 when the text is no number. The cast below may cut a value that is too large,
      // but ok is then false and parsing ends in kError.
      ok = ParseU64(value, &n) && n <= 65535;
      o->port = static_cast<uint16_t>(n);
    } else if (arg == "--pki") {
      // Sets all three paths at once. A later --cert, --key or --ca replaces its own path, while
      // one given before --pki is lost.
      o->cert_file = value + "/server.pem";
      o->key_file = value + "/server.key";
      o->ca_file = value + "/ca.pem";
    } else if (arg == "--cert") {
      o->cert_file = value;
    } else if (arg == "--key") {
      o->key_file = value;
    } else if (arg == "--ca") {
      o->ca_file = value;
    } else if (arg == "--store") {
      o->store_dir = value;
    } else if (arg == "--tls-max") {
      ok = value == "1.2" || value == "1.3";
      o->tls_max = value == "1.3" ? 0x0304 : 0x0303;
    } else if (arg == "--log") {
      o->log_path = value;
    } else if (arg == "--stats") {
      o->stats_path = value;
    } else if (arg == "--fault") {
      Fault f;
      // ParseFault is handed the error string itself, so this returns at once instead of reaching
      // the general "bad value" message.
      if (!ParseFault(value, &f, error)) return ParseResult::kError;
      o->faults.push_back(std::move(f));
    } else if (arg == "--legacy") {
      ok = value == "status" || value == "close";
      o->legacy = value == "close" ? LegacyMode::kClose : LegacyMode::kStatus;
    } else if (arg == "--layout") {
      ok = LayoutFromName(value, &o->layout);
    } else if (arg == "--caps") {
      ok = ParseList(value, &o->caps, ',');
    } else if (arg == "--server-name") {
      o->server_name = value;
    } else if (arg == "--version") {
      std::vector<uint32_t> parts;
      std::istringstream in(value);
      std::string item;
      while (std::getline(in, item, '.')) {
        uint32_t v = 0;
        // ok is tested first, so once a part has failed the later ones are not parsed and cannot
        // turn ok back to true.
        ok = ok && ParseU32(item, &v);
        parts.push_back(v);
      }
      ok = ok && parts.size() == 3;
      // Copied only when there are exactly three good parts: "1.7.0" is stored, while "1.7" leaves
      // the version as it was and is refused.
      for (size_t k = 0; ok && k < 3; ++k) o->version[k] = parts[k];
    } else if (arg == "--sample-size") {
      ok = ParseU32(value, &o->sample_size, kMaxSampleSize) && o->sample_size > 0;
    } else if (arg == "--first-sample-size") {
      // Zero is allowed here, unlike for the other two sample sizes, and means that the normal
      // sample size applies.
      ok = ParseU32(value, &o->first_sample_size, kMaxSampleSize);
    } else if (arg == "--read-sample-size") {
      ok = ParseU32(value, &o->read_sample_size, kMaxSampleSize) && o->read_sample_size > 0;
    } else if (arg == "--fragment-size") {
      ok = ParseU32(value, &o->fragment_size);
    } else if (arg == "--block-size") {
      ok = ParseU32(value, &o->block_size);
    } else if (arg == "--quota-data-hard") {
      ok = ParseU64(value, &o->quota_data_hard);
    } else if (arg == "--quota-data-soft") {
      ok = ParseU64(value, &o->quota_data_soft);
    } else if (arg == "--quota-data-current") {
      // emplace() makes the optional hold a value for ParseU64 to fill, so an explicit 0 is
      // reported as 0 and does not fall back to the real use.
      ok = ParseU64(value, &o->quota_data_current.emplace());
    } else if (arg == "--quota-inode-hard") {
      ok = ParseU64(value, &o->quota_inode_hard);
    } else if (arg == "--quota-inode-soft") {
      ok = ParseU64(value, &o->quota_inode_soft);
    } else if (arg == "--lease-ms") {
      ok = ParseU64(value, &o->lease_ms) && o->lease_ms > 0;
    } else {
      *error = "unknown option " + arg;
      return ParseResult::kError;
    }
    if (!ok) {
      *error = "bad value '" + value + "' for " + arg;
      return ParseResult::kError;
    }
  }
  // Tested only after the loop, since the paths may come from several options in any order.
  if (o->cert_file.empty() || o->key_file.empty() || o->ca_file.empty()) {
    *error = "the server certificate, key and CA are needed (--pki DIR, or --cert, --key, --ca)";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace GatewaySim
