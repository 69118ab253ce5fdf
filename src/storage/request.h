// A storage request and how it goes on the wire.
//
// A short request carries a 16-byte header (uint64 method code, uint64
// invoke id) and its body; its reply starts with a uint32 status and the
// echoed uint64 invoke id. A stream request carries an 8-byte header (the
// method code) and its body; its reply starts with the uint32 status only,
// and file data follows in samples. The reply body follows only a status of
// 0. Nothing precedes a request or a reply on the connection.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/network_stream.h"
#include "storage/serialize.h"

namespace QStorage {

class Request {
 public:
  explicit Request(uint64_t method) : method_(method) {}
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Reads and delivers the reply body; called only after a status of 0.
  virtual void ProcessReply(const std::shared_ptr<NetworkStream>& connection) = 0;
  virtual bool IsStream() const = 0;
  // Appends the request header.
  virtual void WriteHeader(Buffer& buffer) const = 0;
  // Appends the request body.
  virtual void FillBody(Buffer& buffer) = 0;
  // True for a request whose reply must be learned even when a cancel
  // comes while it is on its way (a lock's grant, which only its id
  // releases): a cancel cuts its connection a moment later than the others.
  virtual bool SparedFromCancel() const { return false; }

  uint64_t GetMethod() const { return method_; }

  // Builds header and body in one buffer and sends it with one Write; the
  // stream's errors pass.
  void Send(const std::shared_ptr<NetworkStream>& connection);

 private:
  uint64_t method_;
};

// A request whose whole payload is its body; takes a new invoke id.
class ShortRequest : public Request {
 public:
  explicit ShortRequest(uint64_t method);
  bool IsStream() const override { return false; }
  void WriteHeader(Buffer& buffer) const override;
  uint64_t GetInvokeId() const { return invoke_id_; }

 private:
  uint64_t invoke_id_;
};

// A request followed, after its reply header, by data in samples.
class StreamRequest : public Request {
 public:
  using Request::Request;
  bool IsStream() const override { return true; }
  void WriteHeader(Buffer& buffer) const override;
};

inline constexpr size_t kShortHeaderSize = 16;
inline constexpr size_t kStreamHeaderSize = 8;

}  // namespace QStorage
