// Request headers, invoke ids and sending.
#include "storage/request.h"

#include <atomic>

namespace QStorage {
namespace {

// One counter for the process; the first short request carries 1.
std::atomic<uint64_t> g_invoke_counter{0};

}  // namespace

void Request::Send(const std::shared_ptr<NetworkStream>& connection) {
  Buffer buffer;
  WriteHeader(buffer);
  FillBody(buffer);
  connection->Write(buffer.data(), buffer.size());
}

ShortRequest::ShortRequest(uint64_t method)
    : Request(method), invoke_id_(g_invoke_counter.fetch_add(1) + 1) {}

void ShortRequest::WriteHeader(Buffer& buffer) const {
  buffer << GetMethod() << invoke_id_;
}

void StreamRequest::WriteHeader(Buffer& buffer) const {
  buffer << GetMethod();
}

}  // namespace QStorage
