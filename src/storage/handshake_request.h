// The handshake with which a new connection opens the protocol: the client
// names itself and the capabilities it wants; the gateway answers with its
// name, version and capabilities, and may redirect the client to another
// gateway ("host:port").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/request.h"

namespace QStorage::FesClient {

class HandshakeRequest : public ShortRequest {
 public:
  struct HandshakeReply {
    std::string serverName;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t thirdVersion = 0;
    std::vector<uint32_t> capabilities;  // ascending
    std::string redirectAddress;         // empty: no redirect
  };
  using Handler = std::function<void(const HandshakeReply&)>;

  HandshakeRequest(std::string client_name, uint32_t first, uint32_t second, uint32_t third,
                   std::vector<uint32_t> capabilities, std::string first_string, Handler handler);
  static std::shared_ptr<HandshakeRequest> Create(std::string client_name, uint32_t first,
                                                  uint32_t second, uint32_t third,
                                                  std::vector<uint32_t> capabilities,
                                                  std::string first_string, Handler handler);

  // Body: first string, client name, the three numbers, capability set.
  void FillBody(Buffer& buffer) override;
  // Reads the reply, checks the redirect fields and calls the handler.
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string client_name_;
  uint32_t first_, second_, third_;
  std::vector<uint32_t> capabilities_;
  std::string first_string_;
  Handler handler_;
};

// "[1, 2, ]" for {1, 2}, "[]" for none: the capabilities as traced.
std::string CapabilitiesText(const std::vector<uint32_t>& numbers);

// Splits a redirect address at its last colon into host and port; without
// a colon the port stays `current_port`. Throws 0x2030013 (kErrHandshake) for a port that is
// not a number or lies outside 1..65535, and for an empty host.
void ParseRedirectAddress(const std::string& address, uint32_t current_port, std::string& host,
                          uint32_t& port);

}  // namespace QStorage::FesClient
