// Fault injection of the simulator: what to do wrong, on which call.
//
// A fault is given as "--fault KEY=VALUE,KEY=VALUE,...". Filters:
//   method=NAME   a method name (AppendFile, Handshake, ...), "any", or
//                 "Connect" for the TCP/TLS set-up of a connection
//   nth=N | N-M   only the N-th (to M-th) call of that method, counted from 1
//                 over all connections (for Connect: the connection number)
//   conn=N        only on the N-th connection
//   match=TEXT    only requests whose decoded fields (as the request log
//                 writes them, e.g. name="x.ybk" or type="LOCK_EXCLUSIVE")
//                 contain TEXT; may be given several times (all must be
//                 contained). With match=, nth counts only the requests of
//                 that method that match, so a test can name "the second
//                 swap of this file" without counting the others.
// Actions (any combination):
//   status=0xS          reply with status S instead of handling the request
//   final-status=0xS    end a stream with final status S
//   done-status=0xS     carry out a short request, then reply with status
//                       S (its outcome lost over a connection that lives)
//   invoke-id=wrong     echo another invoke id in a short reply
//   close=before-header | mid-body | mid-sample | after-reply
//   delay=MS            wait before the reply header (Connect: before TLS)
//   hold=PATH           wait before the reply header until the file PATH
//                       exists (at most 120 s), having made PATH.held, so
//                       a test knows the request arrived and ends the wait
//                       when its own steps are done
//   sample-delay=MS     ReadFile: wait before the first sample;
//                       AppendFile/ReplaceFile: wait before the final status
//   oversize-sample     ReadFile: send a sample longer than announced
//   short-read=N        ReadFile: deliver at most N bytes
//   last-empty          ReadFile: end with an empty last sample
//   omit=TEXT           GetFileInfoList: leave out the files whose listed
//                       name contains TEXT (a listing that is not whole)
//   other-writer=TEXT   after the delay and before the reply, plays another
//                       client of the account: each file whose name ends
//                       with TEXT, written since the simulator started (a
//                       test's own run's, not what earlier runs on the
//                       store kept), is locked exclusively, its bytes rewritten
//                       at the same size (a replace, so it is stamped anew)
//                       and unlocked, as a client through this protocol
//                       would; a file another holder's live lock keeps is
//                       left as it is (the request log says which)
//   start-offset=N      AppendFile: announce this start offset
//   sample-size=N, first-sample-size=N   override the announced sizes
//   redirect=TEXT       Handshake: redirect address (type 1 unless given)
//   redirect-type=N     Handshake: redirect type sent
//   redirect-nul        Handshake: a zero byte after the redirect address
//   caps=A+B+C          Handshake: these capabilities instead
//   fewer-caps          Handshake: leave out the highest capability
//   reject=expired | revoked | unknown-ca | bad-certificate
//                       Connect: refuse the certificate
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tls_server.h"

namespace GatewaySim {

enum class CloseMode { kNone, kBeforeHeader, kMidBody, kMidSample, kAfterReply };

struct FaultActions {
  std::optional<uint32_t> status;
  std::optional<uint32_t> final_status;
  std::optional<uint32_t> done_status;
  bool wrong_invoke_id = false;
  CloseMode close = CloseMode::kNone;
  uint32_t delay_ms = 0;
  uint32_t sample_delay_ms = 0;
  bool oversize_sample = false;
  bool last_empty = false;
  std::optional<uint64_t> short_read;
  std::optional<std::string> omit;
  std::optional<std::string> other_writer;
  std::optional<std::string> hold;
  std::optional<uint64_t> start_offset;
  std::optional<uint32_t> sample_size;
  std::optional<uint32_t> first_sample_size;
  std::optional<std::string> redirect;
  std::optional<uint16_t> redirect_type;
  bool redirect_nul = false;
  std::optional<std::vector<uint32_t>> caps;
  bool fewer_caps = false;
  RejectMode reject = RejectMode::kNone;

  // Adds the actions of another matching fault (set fields win).
  void MergeFrom(const FaultActions& other);
  // A short text of the actions for the request log ("" when none).
  std::string Describe() const;
};

struct Fault {
  std::string method;     // "any", "Connect" or a method name
  uint64_t nth_from = 0;  // 0: every call
  uint64_t nth_to = 0;
  uint64_t conn = 0;               // 0: every connection
  std::vector<std::string> match;  // texts the request's fields must contain
  FaultActions actions;
};

// Parses one --fault value; on failure returns false and the reason.
bool ParseFault(const std::string& text, Fault* fault, std::string* error);

class FaultTable {
 public:
  void Add(Fault fault);
  // The merged actions of every fault without match= for the nth call of
  // the method on the given connection.
  FaultActions Match(const std::string& method, uint64_t nth, uint64_t conn) const;
  // The merged actions of every fault with match= whose texts `fields`
  // contains, each counting its own matching calls for nth. Called once per
  // request, after its body is decoded.
  FaultActions MatchFields(const std::string& method, const std::string& fields, uint64_t conn);

 private:
  std::vector<Fault> faults_;
  std::mutex counts_mutex_;
  std::vector<uint64_t> counts_;  // matching calls so far, per fault with match=
};

}  // namespace GatewaySim
