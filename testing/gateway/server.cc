// Accept loop and connection threads.
#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "session.h"

namespace GatewaySim {

// Accepts connections and serves each on its own thread, keyed by the number the statistics give
// it. Serve registers its connection, matches the connect faults, sets up TLS, runs the request
// loop and finally queues its number, which the accept loop uses to join the thread. Only the
// thread in Run touches threads_; the mutex guards what the connection threads share with it.
void Server::Run(int stop_fd) {
  while (true) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The one-second timeout lets finished threads be joined even when no client connects.
    int n = ::poll(fds, 2, 1000);
    ReapFinished();
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint64_t number = gw_.stats.BeginConnection();
    threads_.emplace(number, std::thread(&Server::Serve, this, number, fd));
  }
  // Interrupt the connections before waking the sleepers, so that a delayed
  // reply finds its connection gone instead of being sent.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [number, conn] : active_) conn->Interrupt();
  }
  gw_.Stop();
  for (auto& [number, thread] : threads_) thread.join();
  threads_.clear();
}

void Server::ReapFinished() {
  std::vector<uint64_t> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(finished_);
  }
  for (uint64_t number : done) {
    auto it = threads_.find(number);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
}

void Server::Serve(uint64_t number, int fd) {
  auto conn = std::make_unique<Connection>(fd, number);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_[number] = conn.get();
    // A connection registered after Run walked the active map missed that interrupt, so it
    // interrupts itself here.
    if (stopping_) conn->Interrupt();
  }
  FaultActions faults = gw_.faults.Match("Connect", number, number);
  if (faults.delay_ms) gw_.Sleep(faults.delay_ms);
  if (faults.close != CloseMode::kNone) {
    gw_.stats.TlsResult(number, false, "", "", "closed before TLS on request");
  } else {
    std::string error;
    bool ok = conn->Accept(tls_.get(), faults.reject, &error);
    gw_.stats.TlsResult(number, ok, conn->sni(), conn->subject(), error);
    if (ok) ServeConnection(gw_, *conn);
    conn->Close();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs before conn is destroyed, so the raw pointer in the map never outlives its connection.
    active_.erase(number);
    finished_.push_back(number);
  }
}

}  // namespace GatewaySim
