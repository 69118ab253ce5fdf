// The requests of the storage protocol that act on the account's files and
// directories, one class each, with their method codes, bodies and replies.
//
// A name and a suffix are the two strings into which a storage path is
// split; a lock is the id of the server-side lock under which the caller
// acts (0 when it holds none). Each class stores its constructor arguments
// and, where the reply has a body, the handler that receives it; the handler
// runs inside ProcessReply on the thread that executes the request. The
// three stream requests hand their handler a sample stream on the same
// connection, which then stays with the stream until it is finished or
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/request.h"
#include "storage/sampled_stream.h"
#include "storage/serialize.h"

namespace QStorage::FesClient {

// The numbers identify the methods on the wire, so changing one breaks the exchange with the
// gateway. The uint64_t base is needed because several codes, kMethodAppendFile among them, have
// the top bit set and don't fit a signed 64-bit type. The enum is unscoped, so a code converts by
// itself to the uint64_t that IsLegacyMethod and IsUploadMethod take.
enum MethodCode : uint64_t {
  kMethodAppendFile = 0xB39BE649352837A0ull,
  kMethodReplaceFile = 0x3F77F91A127042A4ull,
  kMethodReadFile = 0xCD4348AA14506957ull,
  kMethodSparseFile = 0x9829A4998973610Aull,
  kMethodRenameFile = 0x06E3BC0C13FB4D1Aull,
  kMethodSwapFiles = 0xA6332FF2AC61EFD6ull,
  kMethodDeleteFile = 0xA164C38B156B6F33ull,
  kMethodGetFileSize = 0x4B77D3A9F86546F7ull,
  kMethodGetFileInfo = 0x03C0619BE3F3C540ull,
  kMethodGetFileInfoList = 0x47FA157DF7D1CCB7ull,
  kMethodLockFile = 0x75197F49275C44B9ull,
  kMethodUnlockFile = 0xAE9DD83CB44E4ACAull,
  // This code and the next one, like the handshake, are not legacy methods: IsLegacyMethod gives
  // false for them.
  kMethodGetQuota = 0xF498EAF781FDE6ECull,
  kMethodGetAllocationInfo = 0xCB18EF28539E65B6ull,
  kMethodExtendedOpenCreate = 0x56525704DD904E10ull,
  kMethodHandshake = 0x848129F9E6D41225ull,
};

// True for the methods that gateways older than the handshake serve.
bool IsLegacyMethod(uint64_t method);
// True for the two upload methods (append and replace).
bool IsUploadMethod(uint64_t method);

// Server-side lock levels.
enum LockType : uint8_t { LOCK_SHARED = 0, LOCK_NORMAL = 1, LOCK_EXCLUSIVE = 2 };
// Open flags of ExtendedOpenCreate (a bit set).
enum OpenFlags : uint8_t { CREATE = 1, TRUNCATE = 2, NEW_FILE = 4 };

// Trace names: "LOCK_SHARED", ..., "LOCK_UNKNOWN".
const char* LockTypeText(uint8_t type);
// The names of the set flags joined by "|", "UNKNOWN" added above 7, "" for 0.
std::string OpenFlagsText(uint8_t flags);

// Uploads to a file under a lock. The handler gets a reply with numbers and an output stream, and
// the data itself is written through that stream, not passed to the request.
class AppendFileRequest : public StreamRequest {
 public:
  // Has a start offset where ReplaceFileReply has none, since an append begins at a place the
  // caller doesn't choose: the request takes no offset.
  struct AppendFileReply {
    uint64_t startOffset = 0;
    uint64_t quota = 0;
    // Shared ownership: a handler that wants to write after it returns copies this pointer, as the
    // reply comes to it by reference.
    std::shared_ptr<SampledOutputStream> stream;
  };
  using Handler = std::function<void(const AppendFileReply&)>;

  // The lock and the timeout are both uint64_t, but the handler stands between them, so exchanging
  // the two does not compile unnoticed.
  AppendFileRequest(std::string name, std::string suffix, uint64_t lock, Handler handler,
                    uint64_t sample_timeout_ms);
  static std::shared_ptr<AppendFileRequest> Create(std::string name, std::string suffix,
                                                   uint64_t lock, Handler handler,
                                                   uint64_t sample_timeout_ms);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint64_t lock_;
  Handler handler_;
  uint64_t sample_timeout_ms_;
};

// Takes the same arguments as AppendFileRequest. The method code decides between adding to a file
// and replacing it, so picking the wrong class compiles except where startOffset is used.
class ReplaceFileRequest : public StreamRequest {
 public:
  struct ReplaceFileReply {
    uint64_t quota = 0;
    // As with an append, the handler must copy the pointer to keep the stream beyond its own call.
    std::shared_ptr<SampledOutputStream> stream;
  };
  using Handler = std::function<void(const ReplaceFileReply&)>;

  ReplaceFileRequest(std::string name, std::string suffix, uint64_t lock, Handler handler,
                     uint64_t sample_timeout_ms);
  static std::shared_ptr<ReplaceFileRequest> Create(std::string name, std::string suffix,
                                                    uint64_t lock, Handler handler,
                                                    uint64_t sample_timeout_ms);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint64_t lock_;
  Handler handler_;
  uint64_t sample_timeout_ms_;
};

// Reads a range of a file. The handler gets the input stream directly and not a reply struct, and
// no lock is passed, unlike for the two uploads.
class ReadFileRequest : public StreamRequest {
 public:
  using Handler = std::function<void(const std::shared_ptr<SampledInputStream>&)>;

  // The offset comes before the size. Both are uint64_t, so exchanging them compiles and asks for
  // another range.
  ReadFileRequest(std::string name, std::string suffix, uint64_t offset, uint64_t size,
                  Handler handler, uint64_t sample_timeout_ms);
  static std::shared_ptr<ReadFileRequest> Create(std::string name, std::string suffix,
                                                 uint64_t offset, uint64_t size, Handler handler,
                                                 uint64_t sample_timeout_ms);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint64_t offset_, size_;
  Handler handler_;
  uint64_t sample_timeout_ms_;
};

// Sends a list of offsets for one file. It has no handler, because its reply has no body: the
// caller gets no value back through this class.
class SparseFileRequest : public ShortRequest {
 public:
  SparseFileRequest(std::string name, std::string suffix, uint64_t lock,
                    std::vector<uint64_t> offsets);
  static std::shared_ptr<SparseFileRequest> Create(std::string name, std::string suffix,
                                                   uint64_t lock, std::vector<uint64_t> offsets);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint64_t lock_;
  // Sent in the order given; the request neither sorts the offsets nor removes duplicates.
  std::vector<uint64_t> offsets_;
};

// One lock covers the request, although it names two paths, in contrast to SwapFilesRequest with a
// lock for each.
class RenameFileRequest : public ShortRequest {
 public:
  // Pairs name and suffix for the caller, while the members below group them by kind. The
  // constructor assigns each by name, so the two orders may differ, but members are initialized in
  // their declared order whatever the initializer list says.
  RenameFileRequest(std::string old_name, std::string old_suffix, std::string new_name,
                    std::string new_suffix, uint64_t lock);
  static std::shared_ptr<RenameFileRequest> Create(std::string old_name, std::string old_suffix,
                                                   std::string new_name, std::string new_suffix,
                                                   uint64_t lock);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  // In wire order: both names, then both suffixes.
  std::string old_name_, new_name_, old_suffix_, new_suffix_;
  uint64_t lock_;
};

// Exchanges two files in a single request, so a caller needs no third name and no series of
// renames.
class SwapFilesRequest : public ShortRequest {
 public:
  SwapFilesRequest(std::string first_name, std::string first_suffix, std::string second_name,
                   std::string second_suffix, uint64_t first_lock, uint64_t second_lock);
  static std::shared_ptr<SwapFilesRequest> Create(std::string first_name, std::string first_suffix,
                                                  std::string second_name,
                                                  std::string second_suffix, uint64_t first_lock,
                                                  uint64_t second_lock);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  // In wire order: both names, then both suffixes, then both locks.
  std::string first_name_, second_name_, first_suffix_, second_suffix_;
  // first_lock_ goes with first_name_ and first_suffix_, second_lock_ with the other pair. A lock
  // is 0 where the caller holds none on that file.
  uint64_t first_lock_, second_lock_;
};

// Names one file by name and suffix. No handler is taken, as the reply brings no value.
class DeleteFileRequest : public ShortRequest {
 public:
  DeleteFileRequest(std::string name, std::string suffix, uint64_t lock);
  static std::shared_ptr<DeleteFileRequest> Create(std::string name, std::string suffix,
                                                   uint64_t lock);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint64_t lock_;
};

// The smallest of the file queries: its reply is a single number. GetFileInfoRequest takes the
// same arguments and returns the change time and the logical and physical sizes.
class GetFileSizeRequest : public ShortRequest {
 public:
  using Handler = std::function<void(const uint64_t&)>;

  GetFileSizeRequest(std::string name, std::string suffix, Handler handler);
  static std::shared_ptr<GetFileSizeRequest> Create(std::string name, std::string suffix,
                                                    Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  Handler handler_;
};

// Asks about one file; GetFileInfoListRequest brings a map of such information in one reply and
// saves a request per file.
class GetFileInfoRequest : public ShortRequest {
 public:
  using Handler = std::function<void(const FileInfoData&)>;

  GetFileInfoRequest(std::string name, std::string suffix, Handler handler);
  static std::shared_ptr<GetFileInfoRequest> Create(std::string name, std::string suffix,
                                                    Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  Handler handler_;
};

// Takes no name, so a caller that wants certain names has to pick them out of the map in its
// handler.
class GetFileInfoListRequest : public ShortRequest {
 public:
  using Handler = std::function<void(const FileInfoMap&)>;

  GetFileInfoListRequest(std::string suffix, Handler handler);
  static std::shared_ptr<GetFileInfoListRequest> Create(std::string suffix, Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string suffix_;
  Handler handler_;
};

// Asks for a lock on a file and passes the id from the reply to the handler. With lock 0 and
// LOCK_NORMAL it asks for a new lock; with an id it acts on a lock already held, and then
// SparedFromCancel is false.
class LockFileRequest : public ShortRequest {
 public:
  using Handler = std::function<void(const uint64_t&)>;

  LockFileRequest(std::string name, std::string suffix, uint64_t lock, uint8_t lock_type,
                  Handler handler);
  static std::shared_ptr<LockFileRequest> Create(std::string name, std::string suffix,
                                                 uint64_t lock, uint8_t lock_type, Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;
  // A new lock's grant is learned through a cancel, so that it is released:
  // its id is the only way to release it.
  bool SparedFromCancel() const override { return lock_ == 0; }

 private:
  std::string name_, suffix_;
  // Stays as constructed: ProcessReply gives the new id to the handler and leaves this value
  // alone, so SparedFromCancel answers the same before and after the reply.
  uint64_t lock_;
  uint8_t lock_type_;
  Handler handler_;
};

// The counterpart of LockFileRequest: it needs the id which that request's handler received, along
// with the same name and suffix.
class UnlockFileRequest : public ShortRequest {
 public:
  UnlockFileRequest(std::string name, std::string suffix, uint64_t lock);
  static std::shared_ptr<UnlockFileRequest> Create(std::string name, std::string suffix,
                                                   uint64_t lock);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint64_t lock_;
};

class GetQuotaRequest : public ShortRequest {
 public:
  // Two groups of three, data and inodes, each with hard, soft and current. ProcessReply names the
  // fields one by one, so the wire order is set there and not by the order of these members.
  struct GetQuotaReply {
    uint64_t datahard = 0;
    uint64_t datasoft = 0;
    uint64_t datacurrent = 0;
    uint64_t inodehard = 0;
    uint64_t inodesoft = 0;
    uint64_t inodecurrent = 0;
  };
  using Handler = std::function<void(const GetQuotaReply&)>;

  // The suffix is the whole body; there is no name and no lock to give.
  GetQuotaRequest(std::string suffix, Handler handler);
  static std::shared_ptr<GetQuotaRequest> Create(std::string suffix, Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string suffix_;
  Handler handler_;
};

class GetAllocationInfoRequest : public ShortRequest {
 public:
  // The vector brings its own length, so a handler should go by allocInfo.size() and not assume a
  // fixed count. It may be empty, as it is before the reply is read.
  struct GetAllocationInfoReply {
    uint32_t fragment_size = 0;
    uint32_t blockSize = 0;
    std::vector<uint32_t> allocInfo;
  };
  using Handler = std::function<void(const GetAllocationInfoReply&)>;

  GetAllocationInfoRequest(std::string name, std::string suffix, uint64_t offset, Handler handler);
  static std::shared_ptr<GetAllocationInfoRequest> Create(std::string name, std::string suffix,
                                                          uint64_t offset, Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  // Where in the file the query starts. It goes into the body as given, and the reply does not
  // repeat it, so a handler that needs it must remember it.
  uint64_t offset_;
  Handler handler_;
};

// Opens or creates a file and deals with its lock in one exchange; the reply adds the time and the
// sizes. A caller reads the lock id from the reply, as with LockFileRequest.
class ExtendedOpenCreateRequest : public ShortRequest {
 public:
  struct ExtendedOpenCreateReply {
    uint64_t lock = 0;
    uint64_t time = 0;  // the wire value divided by 1000
    uint64_t size = 0;
    uint64_t physical_size = 0;
  };
  using Handler = std::function<void(const ExtendedOpenCreateReply&)>;

  // The flags are a uint8_t and not an OpenFlags because they are combined: CREATE | NEW_FILE is
  // an int with the value 5, which C++ does not convert back to the enum but does convert to
  // uint8_t.
  ExtendedOpenCreateRequest(std::string name, std::string suffix, uint8_t open_flags, uint64_t lock,
                            uint8_t lock_type, Handler handler);
  static std::shared_ptr<ExtendedOpenCreateRequest> Create(std::string name, std::string suffix,
                                                           uint8_t open_flags, uint64_t lock,
                                                           uint8_t lock_type, Handler handler);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string name_, suffix_;
  uint8_t open_flags_;
  uint64_t lock_;
  uint8_t lock_type_;
  Handler handler_;
};

}  // namespace QStorage::FesClient
