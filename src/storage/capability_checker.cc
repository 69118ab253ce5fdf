// Capability checks on the gateways of one client.
#include "storage/capability_checker.h"

#include <algorithm>
#include <iterator>

#include "storage/protocol_error.h"
#include "storage/storage_trace.h"

namespace QStorage {
namespace {

// Capability lists are ordered as signed 32-bit numbers.
bool SignedLess(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a) < static_cast<int32_t>(b);
}

std::vector<uint32_t> Sorted(std::vector<uint32_t> numbers) {
  std::sort(numbers.begin(), numbers.end(), SignedLess);
  return numbers;
}

// The numbers of `from` that `in` lacks.
std::vector<uint32_t> Missing(const std::vector<uint32_t>& from, const std::vector<uint32_t>& in) {
  std::vector<uint32_t> missing;
  const std::vector<uint32_t> ordered = Sorted(in);
  std::set_difference(from.begin(), from.end(), ordered.begin(), ordered.end(),
                      std::back_inserter(missing), SignedLess);
  return missing;
}

}  // namespace

CapabilityChecker::CapabilityChecker(std::vector<uint32_t> required)
    : required_(Sorted(std::move(required))) {}

void CapabilityChecker::CheckRequiredServerCaps(const std::vector<uint32_t>& server) {
  const std::vector<uint32_t> missing = Missing(required_, server);
  if (missing.empty()) return;
  std::string text = "Server is missing the following required capabilities: [";
  for (uint32_t n : missing) text += U64ToText(n) + ", ";
  text += "]";
  STORAGE_TRACE("CheckRequiredServerCaps", "%s", text.c_str());
  throw Common::Error(kErrHandshake, text.c_str(), OV_PLACE("CheckRequiredServerCaps"));
}

void CapabilityChecker::CheckNegotiatedServerCaps(const HandshakeReply& reply) {
  MutexHold hold(mutex_);
  CheckRequiredServerCaps(reply.capabilities);
  if (accepted_.empty()) {
    accepted_ = Sorted(reply.capabilities);
    return;
  }
  if (!Missing(accepted_, reply.capabilities).empty()) {
    static const char kText[] =
        "Picked a gw server that has fewer capabilities than a previously selected one; "
        "refusing the connection";
    STORAGE_TRACE("CheckNegotiatedServerCaps", "%s", kText);
    throw Common::Error(kErrHandshake, kText, OV_PLACE("CheckNegotiatedServerCaps"));
  }
}

CapabilityCheck MakeCapabilityCheck(const std::shared_ptr<CapabilityChecker>& checker) {
  return [checker](const HandshakeReply& reply) { checker->CheckNegotiatedServerCaps(reply); };
}

}  // namespace QStorage
