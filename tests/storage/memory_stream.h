// An in-memory connection for the storage protocol tests: replies come from
// a byte vector, everything written is kept, and every call is logged so a
// test can check the order of writes, time-outs and shutdowns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text_conversion.h"
#include "storage/network_stream.h"
#include "storage/protocol_error.h"

namespace storage_test {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder for replies, independent of the client's writers.
class Wire {
 public:
  Wire& u8(uint8_t v) { return raw({v}); }
  Wire& u16(uint16_t v) { return le(v, 2); }
  Wire& u32(uint32_t v) { return le(v, 4); }
  Wire& u64(uint64_t v) { return le(v, 8); }
  Wire& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Wire& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Wire& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }

 private:
  Wire& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

class MemoryStream : public QStorage::NetworkStream {
 public:
  explicit MemoryStream(Bytes input = {}) : input_(std::move(input)) {}

  void Cancel(const Common::Error&) override { log.push_back("Cancel"); }
  void Shutdown() override {
    log.push_back("Shutdown");
    shut_down = true;
  }
  void SetTimeout(uint64_t ms, const Common::Error& error) override {
    log.push_back("SetTimeout " + std::to_string(ms) + " " + Hex(error.Code()));
  }
  void Read(void* buffer, uint64_t n) override {
    log.push_back("Read " + std::to_string(n));
    if (shut_down)
      throw Common::Error(QStorage::kErrSocketClosed, "Socket already closed", OV_PLACE("Read"));
    if (n > input_.size() - position_) {
      position_ = input_.size();
      throw Common::Error(QStorage::kErrEndOfStream, "Unexpected end of stream", OV_PLACE("Read"));
    }
    std::memcpy(buffer, input_.data() + position_, n);
    position_ += n;
  }
  void Write(const void* buffer, uint64_t n) override {
    log.push_back("Write " + std::to_string(n));
    if (shut_down)
      throw Common::Error(QStorage::kErrSocketClosed, "Socket already closed", OV_PLACE("Write"));
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    writes.emplace_back(b, b + n);
  }

  // Appends more reply bytes.
  void Feed(const Bytes& more) { input_.insert(input_.end(), more.begin(), more.end()); }
  // Reply bytes not read yet.
  size_t Unread() const { return input_.size() - position_; }
  // Everything written, concatenated.
  Bytes Written() const {
    Bytes all;
    for (auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  std::vector<Bytes> writes;
  std::vector<std::string> log;
  bool shut_down = false;

 private:
  static std::string Hex(uint32_t code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%x", code);
    return text;
  }
  Bytes input_;
  size_t position_ = 0;
};

// Catches the Common::Error thrown by `f`; empty when nothing was thrown.
template <typename F>
Common::Error Thrown(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

// The narrow message of an error's outermost record.
inline std::string Message(const Common::Error& e) {
  return Common::ToUtf8(e.Text());
}

}  // namespace storage_test
