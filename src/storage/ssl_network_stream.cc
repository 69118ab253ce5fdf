// The raw TLS connection of a lent connection.
#include "storage/ssl_network_stream.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "storage/protocol_error.h"

namespace QStorage {
namespace {

// The largest piece handed to the socket at once.
constexpr uint64_t kMaxTransfer = std::numeric_limits<int32_t>::max();

}  // namespace

// Copies the shared reference under the mutex, so that Read and Write can block on the socket
// without holding it. Close and Cancel therefore get through during a transfer, and the copy keeps
// the connection alive until that transfer returns.
std::shared_ptr<Network::SSLClient> SSLNetworkStream::Connection() {
  MutexHold hold(mutex_);
  return connection_;
}

void SSLNetworkStream::Cancel() {
  MutexHold hold(mutex_);
  // Close leaves this weak reference alone, so it still finds a connection that a running transfer
  // holds, and gives null once the last owner is gone.
  if (std::shared_ptr<Network::SSLClient> connection = interrupt_.lock()) connection->Interrupt();
}

void SSLNetworkStream::Close() {
  // Declared before the hold and so destroyed after it: if this is the last reference, the
  // connection is torn down with the mutex already released.
  std::shared_ptr<Network::SSLClient> dropped;
  MutexHold hold(mutex_);
  dropped = std::move(connection_);
  connection_.reset();
}

void SSLNetworkStream::Read(void* buffer, uint64_t n) {
  std::shared_ptr<Network::SSLClient> connection = Connection();
  if (!connection) throw Common::Error(kErrSocketClosed, "Socket already closed", OV_PLACE("Read"));
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    // A request of 3221225472 bytes goes out as pieces of 2147483647 and 1073741825.
    const size_t piece = static_cast<size_t>(n < kMaxTransfer ? n : kMaxTransfer);
    // A short count is fatal even if some bytes arrived, because the reader's position in the
    // reply would be lost.
    if (connection->Receive(p, piece, nullptr, 0, false) != piece) {
      Close();
      throw Common::Error(kErrEndOfStream, "Unexpected end of stream", OV_PLACE("Read"));
    }
    p += piece;
    n -= piece;
  }
}

void SSLNetworkStream::Write(const void* buffer, uint64_t n) {
  std::shared_ptr<Network::SSLClient> connection = Connection();
  if (!connection)
    throw Common::Error(kErrSocketClosed, "Socket already closed", OV_PLACE("Write"));
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const size_t piece = static_cast<size_t>(n < kMaxTransfer ? n : kMaxTransfer);
    if (!connection->Send(p, piece)) {
      Close();
      throw Common::Error(kErrSendFailed, "Failed to send data", OV_PLACE("Write"));
    }
    p += piece;
    n -= piece;
  }
}

}  // namespace QStorage
