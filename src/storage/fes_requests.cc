// The short file, directory and lock requests, and the method sets.
#include "storage/fes_requests.h"

#include <utility>

#include "storage/storage_trace.h"

namespace QStorage::FesClient {
namespace {

using ull = unsigned long long;

// "[1,2,3]": the offsets of the sparse-file trace.
std::string OffsetsText(const std::vector<uint64_t>& offsets) {
  // An empty vector gives "[]", and {4096} gives "[4096]". The whole list is written out, so the
  // text grows with the number of offsets.
  std::string text = "[";
  for (size_t i = 0; i < offsets.size(); ++i) {
    // The comma goes in front of an element, from the second on, so the text never ends in a stray
    // one.
    if (i > 0) text += ",";
    text += U64ToText(offsets[i]);
  }
  return text + "]";
}

}  // namespace

// Tells the older methods from the newer ones by listing the older ones. kMethodGetQuota,
// kMethodGetAllocationInfo and kMethodHandshake are not listed and fall to the default, as does a
// number that is no method code. The argument is a plain uint64_t, so a compiler does not warn
// about an enumerator left out here: a method added to MethodCode counts as not legacy until it
// gets a case.
bool IsLegacyMethod(uint64_t method) {
  switch (method) {
    case kMethodAppendFile:
    case kMethodReplaceFile:
    case kMethodReadFile:
    case kMethodSparseFile:
    case kMethodRenameFile:
    case kMethodSwapFiles:
    case kMethodDeleteFile:
    case kMethodGetFileSize:
    case kMethodGetFileInfo:
    case kMethodGetFileInfoList:
    case kMethodLockFile:
    case kMethodUnlockFile:
    case kMethodExtendedOpenCreate:
      return true;
    default:
      return false;
  }
}

// kMethodReadFile belongs to a stream request too, but it moves data the other way and gives
// false.
bool IsUploadMethod(uint64_t method) {
  return method == kMethodAppendFile || method == kMethodReplaceFile;
}

// Returns string literals, so the pointer stays valid for the whole run and can go straight to a
// "%s" of a trace. A value outside LockType, such as 3, gives "LOCK_UNKNOWN" and not a null
// pointer.
const char* LockTypeText(uint8_t type) {
  switch (type) {
    case LOCK_SHARED:
      return "LOCK_SHARED";
    case LOCK_NORMAL:
      return "LOCK_NORMAL";
    case LOCK_EXCLUSIVE:
      return "LOCK_EXCLUSIVE";
    default:
      return "LOCK_UNKNOWN";
  }
}

// Tests the bits from the lowest up, so the order of the names is fixed whatever way the flags
// were combined. 3 (1 + 2) gives "CREATE|TRUNCATE", 5 (1 + 4) gives "CREATE|NEW_FILE", and 9 (1 +
// 8) gives "CREATE|UNKNOWN".
std::string OpenFlagsText(uint8_t flags) {
  std::string text;
  // Captures the text by reference and puts the separator in only when a name is already there, so
  // a single flag comes out without a "|".
  auto add = [&text](const char* name) {
    if (!text.empty()) text += "|";
    text += name;
  };
  if (flags & CREATE) add("CREATE");
  if (flags & TRUNCATE) add("TRUNCATE");
  if (flags & NEW_FILE) add("NEW_FILE");
  // 7 is 1 + 2 + 4, the three known flags together, so a larger value must have at least one
  // further bit set. Several unknown bits still add just one "UNKNOWN". A new flag of value 8
  // would need this bound raised.
  if (flags > 7) add("UNKNOWN");
  return text;
}

// --- SparseFile ---

SparseFileRequest::SparseFileRequest(std::string name, std::string suffix, uint64_t lock,
                                     std::vector<uint64_t> offsets)
    : ShortRequest(kMethodSparseFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      lock_(lock),
      offsets_(std::move(offsets)) {}

// The arguments come by value and are moved on, here and again in the constructor, so a caller
// that passes temporaries or moves its strings and offsets in pays for no copy of their contents.
std::shared_ptr<SparseFileRequest> SparseFileRequest::Create(std::string name, std::string suffix,
                                                             uint64_t lock,
                                                             std::vector<uint64_t> offsets) {
  return std::make_shared<SparseFileRequest>(std::move(name), std::move(suffix), lock,
                                             std::move(offsets));
}

// The order of the chain is the order on the wire: the lock comes before the offsets. The trace
// prints the lock last, so don't take the body layout from the trace text.
void SparseFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_ << offsets_;
  STORAGE_TRACE("FillBody", "%p SEND SparseFile(name='%s', suffix='%s', offsets=%s, lock=0x%llx)",
                this, name_.c_str(), suffix_.c_str(), OffsetsText(offsets_).c_str(), ull(lock_));
}

// Takes nothing from the connection, as this reply has no body, and there is no handler to call.
// The trace line is all that happens here.
void SparseFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  STORAGE_TRACE("ProcessReply", "%p RECV SparseFile()", this);
}

// --- RenameFile ---

RenameFileRequest::RenameFileRequest(std::string old_name, std::string old_suffix,
                                     std::string new_name, std::string new_suffix, uint64_t lock)
    : ShortRequest(kMethodRenameFile),
      old_name_(std::move(old_name)),
      new_name_(std::move(new_name)),
      old_suffix_(std::move(old_suffix)),
      new_suffix_(std::move(new_suffix)),
      lock_(lock) {}

// The arguments come in pairs, old name with old suffix and then new name with new suffix, while
// the members and the body group names and suffixes. All four are strings, so a call that uses the
// wire order compiles and sends the wrong pairs.
std::shared_ptr<RenameFileRequest> RenameFileRequest::Create(std::string old_name,
                                                             std::string old_suffix,
                                                             std::string new_name,
                                                             std::string new_suffix,
                                                             uint64_t lock) {
  return std::make_shared<RenameFileRequest>(std::move(old_name), std::move(old_suffix),
                                             std::move(new_name), std::move(new_suffix), lock);
}

// Renaming name "a", suffix "s" to name "b", suffix "t" under lock 5 writes "a", "b", "s", "t", 5.
// Both names go ahead of both suffixes, unlike the argument order of Create.
void RenameFileRequest::FillBody(Buffer& buffer) {
  buffer << old_name_ << new_name_ << old_suffix_ << new_suffix_ << lock_;
  // The trace goes back to pairs, old name with old suffix and new name with new suffix, which
  // reads more easily but is not the layout of the body.
  STORAGE_TRACE("FillBody",
                "%p SEND RenameFile(oldName='%s', oldSuffix='%s', newName='%s', newSuffix='%s', "
                "lock=0x%llx)",
                this, old_name_.c_str(), old_suffix_.c_str(), new_name_.c_str(),
                new_suffix_.c_str(), ull(lock_));
}

// The reply has no body, so nothing is read, and no handler is told of it.
void RenameFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  STORAGE_TRACE("ProcessReply", "%p RECV RenameFile()", this);
}

// --- SwapFiles ---

SwapFilesRequest::SwapFilesRequest(std::string first_name, std::string first_suffix,
                                   std::string second_name, std::string second_suffix,
                                   uint64_t first_lock, uint64_t second_lock)
    : ShortRequest(kMethodSwapFiles),
      first_name_(std::move(first_name)),
      second_name_(std::move(second_name)),
      first_suffix_(std::move(first_suffix)),
      second_suffix_(std::move(second_suffix)),
      first_lock_(first_lock),
      second_lock_(second_lock) {}

// Takes name and suffix pairs like RenameFileRequest::Create, then the two locks in the same order
// as the files. Exchanging the two files in a call means exchanging the locks with them, otherwise
// each file is named with the lock of the other.
std::shared_ptr<SwapFilesRequest> SwapFilesRequest::Create(
    std::string first_name, std::string first_suffix, std::string second_name,
    std::string second_suffix, uint64_t first_lock, uint64_t second_lock) {
  return std::make_shared<SwapFilesRequest>(std::move(first_name), std::move(first_suffix),
                                            std::move(second_name), std::move(second_suffix),
                                            first_lock, second_lock);
}

// Swapping "a"/"s" under lock 5 with "b"/"t" under lock 6 writes "a", "b", "s", "t", 5, 6: values
// of the same kind stand side by side, with the first file leading in each group.
void SwapFilesRequest::FillBody(Buffer& buffer) {
  buffer << first_name_ << second_name_ << first_suffix_ << second_suffix_ << first_lock_
         << second_lock_;
  // The trace labels "one" and "two" stand for the members first_ and second_.
  STORAGE_TRACE("FillBody",
                "%p SEND SwapFiles(oneName='%s', oneSuffix='%s', twoName='%s', twoSuffix='%s', "
                "oneLock=0x%llx, twoLock=0x%llx)",
                this, first_name_.c_str(), first_suffix_.c_str(), second_name_.c_str(),
                second_suffix_.c_str(), ull(first_lock_), ull(second_lock_));
}

// Like the rename, a reply without a body: the connection is left untouched.
void SwapFilesRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  STORAGE_TRACE("ProcessReply", "%p RECV SwapFiles()", this);
}

// --- DeleteFile ---

DeleteFileRequest::DeleteFileRequest(std::string name, std::string suffix, uint64_t lock)
    : ShortRequest(kMethodDeleteFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      lock_(lock) {}

// Name, suffix and lock keep one order through Create, the constructor and the body, so nothing is
// regrouped here as it is for the rename and the swap.
std::shared_ptr<DeleteFileRequest> DeleteFileRequest::Create(std::string name, std::string suffix,
                                                             uint64_t lock) {
  return std::make_shared<DeleteFileRequest>(std::move(name), std::move(suffix), lock);
}

// The lock is written even when it is 0, so the body has the same three values whether or not the
// caller holds a lock.
void DeleteFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_;
  STORAGE_TRACE("FillBody", "%p SEND DeleteFile(name='%s', suffix='%s', lock=0x%llx)", this,
                name_.c_str(), suffix_.c_str(), ull(lock_));
}

// No body to read and no handler to call.
void DeleteFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  STORAGE_TRACE("ProcessReply", "%p RECV DeleteFile()", this);
}

// --- GetFileSize ---

GetFileSizeRequest::GetFileSizeRequest(std::string name, std::string suffix, Handler handler)
    : ShortRequest(kMethodGetFileSize),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      handler_(std::move(handler)) {}

// The handler is moved into the request and lives as long as it does, so whatever the handler
// captures by reference must still exist when the reply is processed.
std::shared_ptr<GetFileSizeRequest> GetFileSizeRequest::Create(std::string name, std::string suffix,
                                                               Handler handler) {
  return std::make_shared<GetFileSizeRequest>(std::move(name), std::move(suffix),
                                              std::move(handler));
}

// No lock is sent: asking for the size does not name one.
void GetFileSizeRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_;
  STORAGE_TRACE("FillBody", "%p SEND GetFileSize(name='%s', suffix='%s')", this, name_.c_str(),
                suffix_.c_str());
}

// Reads the one number of the reply before it traces or calls the handler, so a read that throws
// leaves the handler uncalled.
void GetFileSizeRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint64_t size = 0;
  *connection >> size;
  // The ull casts make the argument fit "%llu": on some platforms uint64_t is unsigned long, a
  // different type from unsigned long long.
  STORAGE_TRACE("ProcessReply", "%p RECV GetFileSize(size=%llu)", this, ull(size));
  // The handler gets a reference to a local variable, so it must copy the value if it needs it
  // after it returns. Calling an empty std::function throws std::bad_function_call, so a handler
  // must have been given.
  handler_(size);
}

// --- GetFileInfo ---

GetFileInfoRequest::GetFileInfoRequest(std::string name, std::string suffix, Handler handler)
    : ShortRequest(kMethodGetFileInfo),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      handler_(std::move(handler)) {}

std::shared_ptr<GetFileInfoRequest> GetFileInfoRequest::Create(std::string name, std::string suffix,
                                                               Handler handler) {
  return std::make_shared<GetFileInfoRequest>(std::move(name), std::move(suffix),
                                              std::move(handler));
}

// The same two values as for GetFileSize; the method code given to the base class is what sets the
// two requests apart.
void GetFileInfoRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_;
  STORAGE_TRACE("FillBody", "%p SEND GetFileInfo(name='%s', suffix='%s')", this, name_.c_str(),
                suffix_.c_str());
}

// The record is read as a whole by the extraction operator of FileInfoData, which
// ExtendedOpenCreate also uses for the tail of its reply. A change to that operator therefore
// affects both replies.
void GetFileInfoRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  FileInfoData info;
  *connection >> info;
  STORAGE_TRACE("ProcessReply",
                "%p RECV GetFileInfo(lastChangeTime=%llu, logicalSize=%llu, physicalSize=%llu)",
                this, ull(info.lastChangeTime), ull(info.logicalSize), ull(info.physicalSize));
  // The record is a local variable, so a handler that keeps it must copy it.
  handler_(info);
}

// --- GetFileInfoList ---

GetFileInfoListRequest::GetFileInfoListRequest(std::string suffix, Handler handler)
    : ShortRequest(kMethodGetFileInfoList),
      suffix_(std::move(suffix)),
      handler_(std::move(handler)) {}

std::shared_ptr<GetFileInfoListRequest> GetFileInfoListRequest::Create(std::string suffix,
                                                                       Handler handler) {
  return std::make_shared<GetFileInfoListRequest>(std::move(suffix), std::move(handler));
}

// Sends a suffix and no name, so the request asks about a group of files and not a single one.
void GetFileInfoListRequest::FillBody(Buffer& buffer) {
  buffer << suffix_;
  STORAGE_TRACE("FillBody", "%p SEND GetFileInfoList(suffix='%s')", this, suffix_.c_str());
}

// Builds the whole map in memory before the handler sees any of it. The trace gives the number of
// entries and not their names, which keeps the line short for a large listing.
void GetFileInfoListRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  FileInfoMap map;
  *connection >> map;
  STORAGE_TRACE("ProcessReply", "%p RECV GetFileInfoList(reply[%llu])", this, ull(map.size()));
  // The map ends with this call, and the handler gets it as const: it has to copy the entries it
  // wants to keep.
  handler_(map);
}

// --- LockFile ---

LockFileRequest::LockFileRequest(std::string name, std::string suffix, uint64_t lock,
                                 uint8_t lock_type, Handler handler)
    : ShortRequest(kMethodLockFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      lock_(lock),
      lock_type_(lock_type),
      handler_(std::move(handler)) {}

// The lock stands before the lock type, both integers, so a call with the two exchanged still
// compiles, and the id is cut down to eight bits.
std::shared_ptr<LockFileRequest> LockFileRequest::Create(std::string name, std::string suffix,
                                                         uint64_t lock, uint8_t lock_type,
                                                         Handler handler) {
  return std::make_shared<LockFileRequest>(std::move(name), std::move(suffix), lock, lock_type,
                                           std::move(handler));
}

// A lock of 0 goes out as it is and asks for a new lock; another value names one the caller
// already has. The type follows the lock in the body, while the trace prints it first.
void LockFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_ << lock_type_;
  STORAGE_TRACE("FillBody", "%p SEND LockFile(name='%s', suffix='%s', type='%s', lock=0x%llx)",
                this, name_.c_str(), suffix_.c_str(), LockTypeText(lock_type_), ull(lock_));
}

// The id in the reply goes to the handler and is not stored in lock_, so the request keeps the
// value it was made with, on which SparedFromCancel depends. A caller must take the id from the
// handler to be able to unlock later.
void LockFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint64_t lock = 0;
  *connection >> lock;
  STORAGE_TRACE("ProcessReply", "%p RECV LockFile(lock=0x%llx)", this, ull(lock));
  handler_(lock);
}

// --- UnlockFile ---

UnlockFileRequest::UnlockFileRequest(std::string name, std::string suffix, uint64_t lock)
    : ShortRequest(kMethodUnlockFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      lock_(lock) {}

std::shared_ptr<UnlockFileRequest> UnlockFileRequest::Create(std::string name, std::string suffix,
                                                             uint64_t lock) {
  return std::make_shared<UnlockFileRequest>(std::move(name), std::move(suffix), lock);
}

// The lock is the id to release, the one LockFileRequest passes to its handler, together with the
// name and suffix of the file.
void UnlockFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_;
  STORAGE_TRACE("FillBody", "%p SEND UnlockFile(name='%s', suffix='%s', lock=0x%llx)", this,
                name_.c_str(), suffix_.c_str(), ull(lock_));
}

// The reply carries no value, so there is nothing to pass on.
void UnlockFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  STORAGE_TRACE("ProcessReply", "%p RECV UnlockFile()", this);
}

// --- GetQuota ---

GetQuotaRequest::GetQuotaRequest(std::string suffix, Handler handler)
    : ShortRequest(kMethodGetQuota), suffix_(std::move(suffix)), handler_(std::move(handler)) {}

// Takes a suffix alone, as the quota is not asked for a single name.
std::shared_ptr<GetQuotaRequest> GetQuotaRequest::Create(std::string suffix, Handler handler) {
  return std::make_shared<GetQuotaRequest>(std::move(suffix), std::move(handler));
}

void GetQuotaRequest::FillBody(Buffer& buffer) {
  buffer << suffix_;
  STORAGE_TRACE("FillBody", "%p SEND GetQuota(suffix='%s')", this, suffix_.c_str());
}

// Reads six numbers, hard, soft and current for the data and then the same three for the inodes.
// They are all uint64_t, so two exchanged in the chain would still read without error and give
// wrong figures.
void GetQuotaRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  GetQuotaReply reply;
  *connection >> reply.datahard >> reply.datasoft >> reply.datacurrent >> reply.inodehard >>
      reply.inodesoft >> reply.inodecurrent;
  STORAGE_TRACE("ProcessReply",
                "%p RECV GetQuota(datahard=%llu, datasoft=%llu, datacurrent=%llu, "
                "inodehard=%llu, inodesoft=%llu, inodecurrent=%llu)",
                this, ull(reply.datahard), ull(reply.datasoft), ull(reply.datacurrent),
                ull(reply.inodehard), ull(reply.inodesoft), ull(reply.inodecurrent));
  handler_(reply);
}

// --- GetAllocationInfo ---

GetAllocationInfoRequest::GetAllocationInfoRequest(std::string name, std::string suffix,
                                                   uint64_t offset, Handler handler)
    : ShortRequest(kMethodGetAllocationInfo),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      offset_(offset),
      handler_(std::move(handler)) {}

// The offset is the last value before the handler, and it is sent unchanged: it is neither rounded
// nor checked here.
std::shared_ptr<GetAllocationInfoRequest> GetAllocationInfoRequest::Create(std::string name,
                                                                           std::string suffix,
                                                                           uint64_t offset,
                                                                           Handler handler) {
  return std::make_shared<GetAllocationInfoRequest>(std::move(name), std::move(suffix), offset,
                                                    std::move(handler));
}

void GetAllocationInfoRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << offset_;
  STORAGE_TRACE("FillBody", "%p SEND GetAllocationInfo(name='%s', suffix='%s', offset=%llu)", this,
                name_.c_str(), suffix_.c_str(), ull(offset_));
}

// Two 32-bit numbers come ahead of the vector. Their types set how the reply is read, so widening
// one of the fields would shift what is read after it.
void GetAllocationInfoRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  GetAllocationInfoReply reply;
  *connection >> reply.fragment_size >> reply.blockSize >> reply.allocInfo;
  STORAGE_TRACE("ProcessReply",
                "%p RECV GetAllocationInfo(fragment_size=%u, blockSize=%u, allocInfo[%llu])", this,
                reply.fragment_size, reply.blockSize, ull(reply.allocInfo.size()));
  handler_(reply);
}

// --- ExtendedOpenCreate ---

ExtendedOpenCreateRequest::ExtendedOpenCreateRequest(std::string name, std::string suffix,
                                                     uint8_t open_flags, uint64_t lock,
                                                     uint8_t lock_type, Handler handler)
    : ShortRequest(kMethodExtendedOpenCreate),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      open_flags_(open_flags),
      lock_(lock),
      lock_type_(lock_type),
      handler_(std::move(handler)) {}

// Argument order and body order agree: flags, lock, lock type. The flags and the lock type are
// both uint8_t, so the compiler does not notice when one is given for the other.
std::shared_ptr<ExtendedOpenCreateRequest> ExtendedOpenCreateRequest::Create(
    std::string name, std::string suffix, uint8_t open_flags, uint64_t lock, uint8_t lock_type,
    Handler handler) {
  return std::make_shared<ExtendedOpenCreateRequest>(std::move(name), std::move(suffix), open_flags,
                                                     lock, lock_type, std::move(handler));
}

// The flags are sent as the raw bit set, unknown bits included; OpenFlagsText and LockTypeText
// serve the trace only.
void ExtendedOpenCreateRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << open_flags_ << lock_ << lock_type_;
  STORAGE_TRACE("FillBody",
                "%p SEND ExtendedOpenCreate(name='%s', suffix='%s', flags=%s, lock=0x%llx, "
                "type=%s)",
                this, name_.c_str(), suffix_.c_str(), OpenFlagsText(open_flags_).c_str(),
                ull(lock_), LockTypeText(lock_type_));
}

// The reply starts with the lock id and goes on as a file-info record. The lock must be read
// first, since the connection is read in sequence.
void ExtendedOpenCreateRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  ExtendedOpenCreateReply reply;
  *connection >> reply.lock;
  // Time, size and physical size have the layout of a file-info record.
  FileInfoData rest;
  *connection >> rest;
  // Copied as the extraction of FileInfoData leaves it. No division is done here, so one added at
  // this place would scale the time twice.
  reply.time = rest.lastChangeTime;
  reply.size = rest.logicalSize;
  reply.physical_size = rest.physicalSize;
  // The time is printed as a signed number, unlike the sizes, so a value with the top bit set
  // shows up as negative.
  STORAGE_TRACE("ProcessReply",
                "%p RECV ExtendedOpenCreate(lock=0x%llx, time=%lld, size=%llu, "
                "physical_size=%llu)",
                this, ull(reply.lock), static_cast<long long>(reply.time), ull(reply.size),
                ull(reply.physical_size));
  // Lock, time and sizes reach the handler together, so a caller that opens a file this way needs
  // no separate LockFile or GetFileInfo request for them.
  handler_(reply);
}

}  // namespace QStorage::FesClient
