// The raw TLS connection under a lent connection. Closing it drops the
// connection, which is then never pooled again; a read or write under way
// keeps its own reference, and a cancel still reaches it.
#pragma once

#include <memory>

#include "common/mutex.h"
#include "network/tls/ssl_client.h"
#include "storage/network_stream.h"

namespace QStorage {

class SSLNetworkStream : public SimpleNetworkStream {
 public:
  explicit SSLNetworkStream(const std::shared_ptr<Network::SSLClient>& connection)
      : connection_(connection), interrupt_(connection) {}

  // Interrupts blocked I/O on the connection, closed or not.
  void Cancel() override;
  void Close() override;
  // Exactly `n` bytes; fewer close the connection and throw 0x2030003 (kErrEndOfStream)
  // "Unexpected end of stream"; 0x2030006 (kErrSocketClosed) "Socket already closed" once closed.
  void Read(void* buffer, uint64_t n) override;
  // All `n` bytes; a failed send closes the connection and throws 0x2030004 (kErrSendFailed)
  // "Failed to send data"; 0x2030006 (kErrSocketClosed) once closed.
  void Write(const void* buffer, uint64_t n) override;

 private:
  std::shared_ptr<Network::SSLClient> Connection();

  Mutex mutex_;  // guards connection_
  std::shared_ptr<Network::SSLClient> connection_;
  std::weak_ptr<Network::SSLClient> interrupt_;
};

}  // namespace QStorage
