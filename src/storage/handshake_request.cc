// The handshake request and the checks of its reply.
#include "storage/handshake_request.h"

#include <algorithm>
#include <utility>

#include "common/number_parse.h"
#include "storage/fes_requests.h"
#include "storage/protocol_error.h"
#include "storage/storage_trace.h"

namespace QStorage::FesClient {

HandshakeRequest::HandshakeRequest(std::string client_name, uint32_t first, uint32_t second,
                                   uint32_t third, std::vector<uint32_t> capabilities,
                                   std::string first_string, Handler handler)
    : ShortRequest(kMethodHandshake),
      client_name_(std::move(client_name)),
      first_(first),
      second_(second),
      third_(third),
      capabilities_(std::move(capabilities)),
      first_string_(std::move(first_string)),
      handler_(std::move(handler)) {}

std::shared_ptr<HandshakeRequest> HandshakeRequest::Create(std::string client_name, uint32_t first,
                                                           uint32_t second, uint32_t third,
                                                           std::vector<uint32_t> capabilities,
                                                           std::string first_string,
                                                           Handler handler) {
  return std::make_shared<HandshakeRequest>(std::move(client_name), first, second, third,
                                            std::move(capabilities), std::move(first_string),
                                            std::move(handler));
}

// The order of these writes is the wire order. The first string leads although the constructor
// takes it last, and swapping the two strings would still compile.
void HandshakeRequest::FillBody(Buffer& buffer) {
  buffer << first_string_ << client_name_ << first_ << second_ << third_
         << CapabilitySet{capabilities_};
}

// Reads the whole reply before judging it. The handler runs only when the redirect checks pass;
// otherwise the exception leaves and the handler is not called.
void HandshakeRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  HandshakeReply reply;
  CapabilitySet capabilities;
  uint16_t redirect_type = 0;
  ByteString address;
  *connection >> reply.serverName >> reply.majorVersion >> reply.minorVersion >>
      reply.thirdVersion >> capabilities >> redirect_type >> address;
  reply.capabilities = std::move(capabilities.numbers);
  // Traced ahead of the checks, so a reply that is then refused still shows up in the trace.
  STORAGE_TRACE("ProcessReply",
                "%p RECV Handshake(serverVersion = {name = '%s', ver = %u.%u.%u}, serverCaps = "
                "%s, redirectType = %d)",
                this, reply.serverName.c_str(), reply.majorVersion, reply.minorVersion,
                reply.thirdVersion, CapabilitiesText(reply.capabilities).c_str(),
                static_cast<int>(redirect_type));
  // Two types are accepted: 0 for no redirect and 1 for a redirect to the address.
  if (redirect_type > 1)
    throw Common::Error(kErrHandshake, "Unsupported redirect type.", OV_PLACE("ProcessReply"));
  if (redirect_type == 0 && !address.bytes.empty())
    throw Common::Error(kErrHandshake,
                        "Handshake response incosistent: no redirect requested, yet redirect "
                        "address is non-empty",
                        OV_PLACE("ProcessReply"));
  // Bytes such as "gw1:5000" followed by two zero bytes become "gw1:5000"; uncut,
  // ParseRedirectAddress would refuse them. Type 1 with an empty address passes and looks to the
  // handler like no redirect.
  if (redirect_type == 1) {
    // The address is text: it ends at its first zero byte, if any.
    auto end = std::find(address.bytes.begin(), address.bytes.end(), 0);
    reply.redirectAddress.assign(address.bytes.begin(), end);
  }
  handler_(reply);
}

std::string CapabilitiesText(const std::vector<uint32_t>& numbers) {
  std::string text = "[";
  for (uint32_t n : numbers) text += U64ToText(n) + ", ";
  return text + "]";
}

// Works on local copies and assigns the outputs at the very end, so a throw leaves the caller's
// host and port unchanged. With current_port 4000, "gw1:5000" gives "gw1" and 5000, while "gw1"
// alone gives "gw1" and 4000.
void ParseRedirectAddress(const std::string& address, uint32_t current_port, std::string& host,
                          uint32_t& port) {
  // The port is parsed below as a C string, which ends at the first zero byte; without this test,
  // anything after that byte would be ignored silently.
  if (address.find('\0') != std::string::npos)
    throw Common::Error(kErrHandshake, "Redirect address has a malformed port specification",
                        OV_PLACE("HandleRedirect"));
  std::string new_host = address;
  uint32_t new_port = current_port;
  size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    new_host = address.substr(0, colon);
    // Starting at 0 means that "gw1:", with no digits after the colon, is refused whether the
    // parser fails or leaves the number untouched.
    uint64_t number = 0;
    // A port outside 1..65535 cannot be connected to; refusing it here keeps
    // the manager's address as it was.
    if (!Common::StringToUInt64(number, address.c_str() + colon + 1, 10) || number == 0 ||
        number > 65535)
      throw Common::Error(kErrHandshake, "Redirect address has a malformed port specification",
                          OV_PLACE("HandleRedirect"));
    // The range check above makes this narrowing lossless.
    new_port = static_cast<uint32_t>(number);
  }
  // Catches both an empty address and one such as ":5000", whose part before the colon is empty.
  if (new_host.empty())
    throw Common::Error(kErrHandshake, "Redirect address has an empty host",
                        OV_PLACE("HandleRedirect"));
  host = std::move(new_host);
  port = new_port;
}

}  // namespace QStorage::FesClient
