// The checks that every accepted handshake reply passes: the gateway must
// offer the capabilities the client requires, and no gateway may offer fewer
// than the first one the client accepted (a client redirected to an older
// gateway would otherwise lose features half-way through its work).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "storage/handshake_request.h"

namespace QStorage {

using HandshakeReply = FesClient::HandshakeRequest::HandshakeReply;
// Returns when the gateway is acceptable; throws 0x2030013 (kErrHandshake) to refuse it.
using CapabilityCheck = std::function<void(const HandshakeReply&)>;

class CapabilityChecker {
 public:
  explicit CapabilityChecker(std::vector<uint32_t> required);

  // Refuses a gateway that lacks a required capability or one that the
  // first accepted gateway offered; the first gateway with any capabilities
  // sets that reference list.
  void CheckNegotiatedServerCaps(const HandshakeReply& reply);

 private:
  // Throws 0x2030013 (kErrHandshake) naming the required capabilities the server lacks.
  void CheckRequiredServerCaps(const std::vector<uint32_t>& server);

  std::vector<uint32_t> required_;  // ascending
  Mutex mutex_;
  std::vector<uint32_t> accepted_;  // of the first accepted gateway; ascending
};

// A check bound to `checker`, which it keeps alive.
CapabilityCheck MakeCapabilityCheck(const std::shared_ptr<CapabilityChecker>& checker);

}  // namespace QStorage
