// ov_gateway_sim: a local storage gateway for tests and demonstrations.
//
// A TLS server (OpenSSL, TLS 1.2 unless --tls-max 1.3) that requires a
// client certificate from the test CA and serves the storage protocol from a
// store directory, with its own decoder and encoder. Start it with a PKI made
// by testing/pki/make_pki.sh; it prints "listening on HOST:PORT" when ready.
//
// Where the protocol leaves the gateway's side open, this simulator chooses:
//
// * Listing keys (GetFileInfoList), for a file stored as (name, suffix):
//     consumer layout   "name::suffix"   (the client lists the whole account)
//     enterprise layout "suffix::name"
//     admin layout      "name", or "name::suffix" for a non-empty suffix
//   A listing for prefix P holds the files whose key starts with P, each
//   named by the rest of its key after P (files whose rest is empty are left
//   out). So the enterprise root lists "box::file" and the box "box::" lists
//   "file"; an administrator listing "brand#user::box::" gets the file names
//   in that box. The layout comes from the client certificate (administrator
//   for the common name "Web access client"; enterprise for "brand#user..."
//   without unstructuredName; consumer otherwise) unless --layout fixes it.
//
// * The wire unit of times (file-info records, ExtendedOpenCreate) is the
//   microsecond since the Unix epoch; the client divides by 1000 and gets
//   milliseconds.
//
// * Lock levels: SHARED does not conflict with SHARED or NORMAL; NORMAL
//   conflicts with NORMAL and EXCLUSIVE; EXCLUSIVE conflicts with every lock.
//   AppendFile, ReplaceFile and a creating or truncating ExtendedOpenCreate
//   need what NORMAL needs; DeleteFile, RenameFile (source and target),
//   SwapFiles and SparseFile need what EXCLUSIVE needs. The caller's own lock
//   (the id in the request) never stands in its way. A conflict with another
//   holder is 0x980410; a non-zero lock id that is not a live lock of that
//   file (unknown, lapsed, another file's) is 0x980411. LockFile with id 0
//   grants a new id, with an id changes that lock's level and renews its
//   lease (--lease-ms). Locks belong to names, so a file may be locked
//   before it exists.
//
// * Statuses: missing file 0x980028; NEW_FILE on an existing file 0x980050;
//   a name with an embedded zero byte, a bad open flag or lock type, or an
//   odd sparse list 0x980057; ReadFile at or beyond the end 0x98005C; data
//   above --quota-data-hard (or files above --quota-inode-hard) 0x98005D; a
//   method the gateway does not know 0x9800E0 (then the connection ends, as
//   the body's length is unknown); a failure of the store directory 0x98001F.
//
// * Streams: AppendFile writes each complete sample to the file as it
//   arrives, so a broken stream leaves the samples that came whole;
//   ReplaceFile writes aside and replaces the content only after its last
//   sample. Client samples must have exactly the announced sizes (only the
//   last may be shorter, never empty); anything else ends the connection.
//   The Append reply's quota field is the number of bytes still allowed.
//
// * Stamps: a file's last change time moves with every change of its bytes
//   (appends, replaces, exchanges, sparse ranges, and a change of its data
//   file by another process: see store.h); opening, locking, reading and
//   closing it leave it alone.
//
// * RenameFile onto an existing name replaces that file. SwapFiles exchanges
//   content and sparse ranges and stamps both files. SparseFile takes
//   (start, end) pairs; their bytes read as zero afterwards. Allocation info
//   gives, per fragment from the one holding the offset to the end of the
//   file (at most 16384 per reply, none at or beyond the end), the number of
//   blocks of that fragment holding data (0: all hole).
//
// * GetQuota with an empty suffix counts the whole store, otherwise the files
//   of that suffix. One simulator serves one account.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway.h"
#include "options.h"
#include "server.h"
#include "tls_server.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  char c = 1;
  ssize_t ignored = ::write(g_stop_pipe[1], &c, 1);
  (void)ignored;
}

std::string MakeTemporaryStore() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ov_gateway_sim.XXXXXX";
  if (!::mkdtemp(path.data())) return "";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace GatewaySim;
  Options options;
  std::string error;
  switch (ParseOptions(argc, argv, &options, &error)) {
    case ParseResult::kHelp:
      std::fputs(UsageText(), stdout);
      return 0;
    case ParseResult::kError:
      std::fprintf(stderr, "ov_gateway_sim: %s\n(--help lists the options)\n", error.c_str());
      return 2;
    case ParseResult::kRun:
      break;
  }
  if (options.store_dir.empty()) {
    options.store_dir = MakeTemporaryStore();
    if (options.store_dir.empty()) {
      std::fprintf(stderr, "ov_gateway_sim: cannot make a store directory: %s\n",
                   std::strerror(errno));
      return 1;
    }
  }

  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    std::perror("ov_gateway_sim: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Gateway gw(options);
  TlsConfig tls_config{options.cert_file, options.key_file, options.ca_file, options.tls_max};
  std::unique_ptr<TlsContext> tls = TlsContext::Create(tls_config, &error);
  Listener listener;
  if (!tls || !gw.store.Open(options.store_dir, &error) ||
      !gw.stats.Open(options.stats_path, options.log_path, &error) ||
      !listener.Open(options.host, options.port, &error)) {
    std::fprintf(stderr, "ov_gateway_sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("store %s\n", options.store_dir.c_str());
  std::printf("listening on %s:%u\n", listener.printable_host().c_str(),
              static_cast<unsigned>(listener.port()));
  std::fflush(stdout);

  Server server(gw, *tls, listener);
  server.Run(g_stop_pipe[0]);
  ::close(g_stop_pipe[0]);
  ::close(g_stop_pipe[1]);
  return 0;
}
