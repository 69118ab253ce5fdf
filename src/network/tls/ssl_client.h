// The TLS client: a stream socket that runs TLS over another, connected
// stream socket, presenting a client certificate, verifying the server and
// offering Server Name Indication. The storage client makes one per
// connection with CreateSSLClient.
#pragma once

#include <memory>

#include "network/stream_socket.h"
#include "network/tls/ssl_settings.h"

namespace Network {

class SSLClient : public virtual StreamSocket {
 public:
  // Drops the TLS connection and runs a new handshake over the same stream
  // socket with the certificate material gathered at construction.
  virtual void Reconnect() = 0;
};

// Takes `socket` and returns a client after the handshake. Any failure is
// thrown as Common::Error (its chain holds one 0x30411 (kErrTlsOpenSsl) record per OpenSSL
// error, with the packed "SSLErrorCode"); the socket is then destroyed. An
// Interrupt of the socket during the handshake fails it.
std::unique_ptr<SSLClient> CreateSSLClient(const SSLSettings& settings,
                                           std::unique_ptr<StreamSocket> socket);

// The host part of a Server Name Indication text: the text less a trailing
// ":port" (brackets around an address dropped); the whole text when it has no
// port. This is the name the server's certificate must carry.
std::string HostOfServerName(const std::string& server_name);

}  // namespace Network
