// Fuzzes the readers of the storage gateway's replies: the first byte picks
// a request, the rest is what the gateway answered. Every reply is read the
// way the request manager reads it (header, then the body when the status
// is 0), and the data of stream replies is drained. Errors are fine; a
// crash, an out-of-range read or an unbounded allocation is not.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "common/error.h"
#include "storage/fes_requests.h"
#include "storage/handshake_request.h"
#include "storage/network_stream.h"
#include "storage/protocol_error.h"
#include "storage/serialize.h"

namespace {

using namespace QStorage;
using namespace QStorage::FesClient;

// Plays the gateway's side of the connection from memory: reads consume the fuzzer's bytes in
// order, writes are discarded, so a reply never depends on what the request sent. The bytes are
// borrowed, not copied, and must outlive the stream.
class FuzzStream : public NetworkStream {
 public:
  FuzzStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Cancel(const Common::Error&) override {}
  // Ends both directions: later reads throw even if input is left, and later writes throw too.
  void Shutdown() override { closed_ = true; }
  void SetTimeout(uint64_t, const Common::Error&) override {}
  void Read(void* buffer, uint64_t n) override {
    // A read is all or nothing: with 10 bytes of input and position 8, asking for 3 throws and
    // leaves the position at 8. Since position_ never exceeds size_, the subtraction cannot wrap,
    // whereas adding n to the position could overflow for a huge n.
    if (closed_ || n > size_ - position_)
      throw Common::Error(kErrEndOfStream, "Unexpected end of stream", OV_PLACE("Read"));
    memcpy(buffer, data_ + position_, n);
    position_ += n;
  }
  void Write(const void*, uint64_t) override {
    if (closed_) throw Common::Error(kErrSocketClosed, "Socket already closed", OV_PLACE("Write"));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool closed_ = false;
};

// Maps the selector byte to a request by its remainder, so 0 and 16 both give an append and 15 and
// 31 the handshake. Changing the modulus or renumbering the cases changes which request a saved
// input exercises.
std::shared_ptr<Request> Pick(uint8_t which) {
  auto drain = [](const std::shared_ptr<SampledInputStream>& in) {
    uint8_t buffer[512];
    uint64_t count = 0;
    // A full buffer means more data may follow, so the loop stops only at the first count below
    // 512; counts of 512, 512 and 276 take three reads.
    do in->Read(buffer, sizeof(buffer), count);
    while (count == sizeof(buffer));
  };
  auto upload = [](const std::shared_ptr<SampledOutputStream>& out) {
    static const uint8_t data[1000] = {};
    out->Write(data, sizeof(data));
    out->Finish();
  };
  switch (which % 16) {
    case 0:
      return AppendFileRequest::Create(
          "n", "s", 1, [&](const AppendFileRequest::AppendFileReply& r) { upload(r.stream); }, 1);
    case 1:
      return ReplaceFileRequest::Create(
          "n", "s", 1, [&](const ReplaceFileRequest::ReplaceFileReply& r) { upload(r.stream); }, 1);
    case 2:
      return ReadFileRequest::Create("n", "s", 0, 1 << 20, drain, 1);
    case 3:
      return SparseFileRequest::Create("n", "s", 0, {0, 1});
    case 4:
      return RenameFileRequest::Create("a", "s", "b", "t", 0);
    case 5:
      return SwapFilesRequest::Create("a", "s", "b", "t", 0, 0);
    case 6:
      return DeleteFileRequest::Create("n", "s", 0);
    case 7:
      return GetFileSizeRequest::Create("n", "s", [](const uint64_t&) {});
    case 8:
      return GetFileInfoRequest::Create("n", "s", [](const FileInfoData&) {});
    case 9:
      return GetFileInfoListRequest::Create("", [](const FileInfoMap&) {});
    case 10:
      return LockFileRequest::Create("n", "s", 0, LOCK_NORMAL, [](const uint64_t&) {});
    case 11:
      return UnlockFileRequest::Create("n", "s", 0);
    case 12:
      return GetQuotaRequest::Create("", [](const GetQuotaRequest::GetQuotaReply&) {});
    case 13:
      return GetAllocationInfoRequest::Create(
          "n", "s", 0, [](const GetAllocationInfoRequest::GetAllocationInfoReply&) {});
    case 14:
      return ExtendedOpenCreateRequest::Create(
          "n", "s", CREATE, 0, LOCK_NORMAL,
          [](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {});
    default:
      return HandshakeRequest::Create("Orvane", 1, 0, 1, {0, 3}, "",
                                      [](const HandshakeRequest::HandshakeReply& r) {
                                        std::string host;
                                        uint32_t port = 443;
                                        // An empty address skips the parser; any other text from
                                        // the reply reaches it, with 443 as the port argument.
                                        if (!r.redirectAddress.empty())
                                          ParseRedirectAddress(r.redirectAddress, 443, host, port);
                                      });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::shared_ptr<Request> request = Pick(data[0]);
  // The selector byte is not part of the reply. A one-byte input therefore gives an empty stream,
  // whose first read of one or more bytes throws.
  auto stream = std::make_shared<FuzzStream>(data + 1, size - 1);
  try {
    request->Send(stream);
    Common::Error status;
    // The header reader must match the request's kind, because the body is read from wherever the
    // header left the position. The short form also yields an id, which is not compared with
    // anything here.
    if (request->IsStream()) {
      ReadStreamReplyHeader(*stream, status);
    } else {
      uint64_t id = 0;
      ReadShortReplyHeader(*stream, status, id);
    }
    if (status.Empty()) request->ProcessReply(stream);
  } catch (const Common::Error&) {
  }
  return 0;
}
