// Short requests of the storage protocol, served against the store and the
// lock table: decode the body in wire order, act, and fill the reply body.
#include <algorithm>
#include <mutex>

#include "session.h"

namespace GatewaySim {

namespace {

// Open flags of ExtendedOpenCreate.
constexpr uint8_t kOpenCreate = 1;
constexpr uint8_t kOpenTruncate = 2;
// Has an effect only together with kOpenCreate: flags 5 create a file that must not exist yet,
// while 4 alone is refused whether the file is there or not.
constexpr uint8_t kOpenNewFile = 4;

// At most this many allocation words in one reply; the client asks again
// from where the reply ended.
constexpr size_t kMaxAllocationWords = 16384;

// Sets a refusal status; the request was read, so the connection goes on.
bool Refuse(Reply* reply, uint32_t status) {
  // Handlers return true when a reply is ready, even a refusal, and false when the body could not
  // be decoded.
  reply->status = status;
  return true;
}

// Numbers joined with "+" for a log field.
template <typename T>
std::string JoinNumbers(const std::vector<T>& numbers) {
  std::string text;
  for (T n : numbers) {
    if (!text.empty()) text += '+';
    text += std::to_string(n);
  }
  return text;
}

// The physical size depends on the block size option, so the single and the list reply both come
// through here to agree. Call it with the state mutex held, as the file belongs to the store.
void WriteInfo(Writer& w, const FileState& file, uint32_t block_size) {
  w.FileInfo(file.mtime_us, file.size, Store::PhysicalSize(file, block_size));
}

bool Handshake(Call& call, Reply* reply) {
  std::string first, client;
  uint32_t n1 = 0, n2 = 0, n3 = 0;
  std::vector<uint32_t> caps;
  Reader& r = call.reader;
  if (!r.String(&first) || !r.String(&client) || !r.U32(&n1) || !r.U32(&n2) || !r.U32(&n3) ||
      !r.CapabilitySet(&caps)) {
    return false;
  }
  call.TextField("first", first);
  call.TextField("client", client);
  call.TextField("numbers",
                 std::to_string(n1) + "." + std::to_string(n2) + "." + std::to_string(n3));
  call.TextField("caps", JoinNumbers(caps));
  // The fields are recorded before this gate, so a request that is not executed still shows what
  // it asked for. When it says no, the status is already in the reply and the handler must not
  // act.
  if (!call.ShouldExecute(&reply->status)) return true;

  const Options& o = call.gw.options;
  // A copy, so that sorting and shortening it leave the configured list unchanged for later
  // handshakes.
  std::vector<uint32_t> ours = call.faults.caps ? *call.faults.caps : o.caps;
  std::sort(ours.begin(), ours.end());
  // After the sort the last entry is the highest number, so {3, 1, 2} is sent as {1, 2}.
  if (call.faults.fewer_caps && !ours.empty()) ours.pop_back();
  std::string address = call.faults.redirect.value_or("");
  if (call.faults.redirect_nul) address.push_back('\0');
  // An explicit redirect type wins, even without an address. Otherwise the type is 1 with a
  // redirect and 0 without one.
  uint16_t type = call.faults.redirect_type.value_or(call.faults.redirect ? 1 : 0);
  reply->body.String(o.server_name)
      .U32(o.version[0])
      .U32(o.version[1])
      .U32(o.version[2])
      .CapabilitySet(ours)
      .U16(type)
      .String(address);
  return true;
}

// A request whose body is a file key, answered with what `answer` writes
// about the file (under the state lock).
template <typename Answer>
bool AnswerAboutFile(Call& call, Reply* reply, Answer answer) {
  FileKey key;
  if (!ReadKey(call, &key)) return false;
  KeyFields(call, key);
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidKey(key)) return Refuse(reply, kStatusInvalidParameter);
  // Held until the answer is written, because Find returns a pointer into the store that another
  // connection's request could change or remove.
  std::lock_guard<std::mutex> lock(call.gw.state);
  const FileState* file = call.gw.store.Find(key);
  if (!file) return Refuse(reply, kStatusFileNotFound);
  answer(*file);
  return true;
}

bool GetFileSize(Call& call, Reply* reply) {
  return AnswerAboutFile(call, reply, [&](const FileState& file) { reply->body.U64(file.size); });
}

bool GetFileInfo(Call& call, Reply* reply) {
  return AnswerAboutFile(call, reply, [&](const FileState& file) {
    WriteInfo(reply->body, file, call.gw.options.block_size);
  });
}

bool GetFileInfoList(Call& call, Reply* reply) {
  std::string prefix;
  if (!call.reader.String(&prefix)) return false;
  call.TextField("prefix", prefix);
  call.TextField("layout", LayoutName(call.layout));
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidName(prefix)) return Refuse(reply, kStatusInvalidParameter);
  std::lock_guard<std::mutex> lock(call.gw.state);
  // Maps each name as the client will see it to the real key, so the reply is ordered by listed
  // name and the file can still be looked up.
  std::map<std::string, FileKey> entries = ListFiles(call.layout, call.gw.store, prefix);
  // Entries are removed before the count is written, so the announced number still matches the
  // records that follow.
  if (call.faults.omit) {
    std::erase_if(entries, [&](const auto& entry) {
      return entry.first.find(*call.faults.omit) != std::string::npos;
    });
  }
  reply->body.U32(static_cast<uint32_t>(entries.size()));
  for (const auto& [listed, key] : entries) {
    reply->body.String(listed);
    // Find is used without a null test: the keys come from this same store, and the mutex has been
    // held since they were listed.
    WriteInfo(reply->body, *call.gw.store.Find(key), call.gw.options.block_size);
  }
  call.Field("entries", entries.size());
  return true;
}

bool LockFile(Call& call, Reply* reply) {
  FileKey key;
  uint64_t id = 0;
  uint8_t type = 0;
  if (!ReadKey(call, &key) || !call.reader.U64(&id) || !call.reader.U8(&type)) return false;
  KeyFields(call, key);
  call.Field("lock", id, true);
  call.TextField("type", LockTypeName(type));
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidKey(key)) return Refuse(reply, kStatusInvalidParameter);
  std::lock_guard<std::mutex> lock(call.gw.state);
  uint64_t granted = 0;
  // The store is not asked whether the file exists, since a name may be locked before its file is
  // created. Lock itself refuses a type above kLockExclusive, so the raw byte can be passed on.
  reply->status = call.gw.locks.Lock(key, id, type, &granted);
  if (reply->status == kStatusOk) {
    reply->body.U64(granted);
    call.Field("granted", granted, true);
  }
  return true;
}

// A request whose body is a file key and a lock id, acted on by `act` under
// the state lock once the key is valid; what `act` returns is the status.
template <typename Act>
bool ActOnKey(Call& call, Reply* reply, Act act) {
  FileKey key;
  uint64_t id = 0;
  if (!ReadKeyAndLock(call, &key, &id)) return false;
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidKey(key)) return Refuse(reply, kStatusInvalidParameter);
  std::lock_guard<std::mutex> lock(call.gw.state);
  // The act callback runs with the state mutex held and must not lock it again, as std::mutex is
  // not recursive.
  reply->status = act(key, id);
  return true;
}

bool UnlockFile(Call& call, Reply* reply) {
  // Needs no file lookup, so a holder can still release the lock after the file has been deleted
  // or renamed.
  return ActOnKey(call, reply,
                  [&](const FileKey& key, uint64_t id) { return call.gw.locks.Unlock(key, id); });
}

bool DeleteFile(Call& call, Reply* reply) {
  return ActOnKey(call, reply, [&](const FileKey& key, uint64_t id) -> uint32_t {
    // Existence is tested before locks, so a missing file is reported as such even when the lock
    // id is also bad.
    if (!call.gw.store.Find(key)) return kStatusFileNotFound;
    if (uint32_t status = call.gw.locks.Check(key, id, kLockExclusive)) return status;
    return call.gw.store.Remove(key) ? kStatusOk : kStatusStoreFailure;
  });
}

bool RenameFile(Call& call, Reply* reply) {
  // Both names come first, then both suffixes.
  FileKey from, to;
  uint64_t id = 0;
  Reader& r = call.reader;
  if (!r.String(&from.name) || !r.String(&to.name) || !r.String(&from.suffix) ||
      !r.String(&to.suffix) || !r.U64(&id)) {
    return false;
  }
  call.TextField("oldName", from.name);
  call.TextField("oldSuffix", from.suffix);
  call.TextField("newName", to.name);
  call.TextField("newSuffix", to.suffix);
  call.Field("lock", id, true);
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidKey(from) || !ValidKey(to)) return Refuse(reply, kStatusInvalidParameter);
  std::lock_guard<std::mutex> lock(call.gw.state);
  if (!call.gw.store.Find(from)) return Refuse(reply, kStatusFileNotFound);
  // The assignment inside the condition is intended: kStatusOk counts as false, and any other
  // status stays in the reply as the refusal.
  if ((reply->status = call.gw.locks.Check(from, id, kLockExclusive))) return true;
  // The request carries one lock id, and it belongs to the source. Check would refuse it for the
  // target as a lock of another file, so CheckOthers is used and looks only for conflicts. A lock
  // on the target under a different id still blocks the rename, even if the same client holds it.
  // Renaming a file to itself skips this, as the source check has covered it.
  if (!(from == to) && (reply->status = call.gw.locks.CheckOthers(to, id, kLockExclusive))) {
    return true;
  }
  if (!call.gw.store.Rename(from, to)) reply->status = kStatusStoreFailure;
  return true;
}

bool SwapFiles(Call& call, Reply* reply) {
  FileKey one, two;
  uint64_t id_one = 0, id_two = 0;
  Reader& r = call.reader;
  if (!r.String(&one.name) || !r.String(&two.name) || !r.String(&one.suffix) ||
      !r.String(&two.suffix) || !r.U64(&id_one) || !r.U64(&id_two)) {
    return false;
  }
  call.TextField("oneName", one.name);
  call.TextField("oneSuffix", one.suffix);
  call.TextField("twoName", two.name);
  call.TextField("twoSuffix", two.suffix);
  call.Field("oneLock", id_one, true);
  call.Field("twoLock", id_two, true);
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidKey(one) || !ValidKey(two)) return Refuse(reply, kStatusInvalidParameter);
  std::lock_guard<std::mutex> lock(call.gw.state);
  // Both files must exist before either lock is looked at, so a swap cannot serve as a rename onto
  // a free name.
  if (!call.gw.store.Find(one) || !call.gw.store.Find(two)) {
    return Refuse(reply, kStatusFileNotFound);
  }
  // Each file comes with its own lock id, so both get the full Check. If the first is refused, the
  // second is not run and the first status is the one sent.
  if ((reply->status = call.gw.locks.Check(one, id_one, kLockExclusive)) ||
      (reply->status = call.gw.locks.Check(two, id_two, kLockExclusive))) {
    return true;
  }
  if (!call.gw.store.Swap(one, two)) reply->status = kStatusStoreFailure;
  return true;
}

bool SparseFile(Call& call, Reply* reply) {
  FileKey key;
  uint64_t id = 0;
  std::vector<uint64_t> offsets;
  if (!ReadKey(call, &key) || !call.reader.U64(&id) || !call.reader.U64List(&offsets)) {
    return false;
  }
  KeyFields(call, key);
  call.Field("lock", id, true);
  call.TextField("offsets", JoinNumbers(offsets));
  if (!call.ShouldExecute(&reply->status)) return true;
  // Offsets come as (start, end) pairs.
  std::vector<Range> ranges;
  bool valid = ValidKey(key) && offsets.size() % 2 == 0;
  // The even count tested above keeps offsets[i + 1] in range. For {0, 4096, 8192, 8192} the
  // ranges are (0, 4096) and the empty (8192, 8192), both accepted, while {4096, 0} stops the loop
  // and is refused. An empty list is valid and gives no ranges.
  for (size_t i = 0; valid && i < offsets.size(); i += 2) {
    valid = offsets[i] <= offsets[i + 1];
    ranges.emplace_back(offsets[i], offsets[i + 1]);
  }
  if (!valid) return Refuse(reply, kStatusInvalidParameter);
  std::lock_guard<std::mutex> lock(call.gw.state);
  if (!call.gw.store.Find(key)) return Refuse(reply, kStatusFileNotFound);
  // The ranges are applied only after the lock check, so a refused request changes no bytes.
  if ((reply->status = call.gw.locks.Check(key, id, kLockExclusive))) return true;
  if (!call.gw.store.AddHoles(key, ranges)) reply->status = kStatusStoreFailure;
  return true;
}

bool GetQuota(Call& call, Reply* reply) {
  std::string suffix;
  if (!call.reader.String(&suffix)) return false;
  call.TextField("suffix", suffix);
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidName(suffix)) return Refuse(reply, kStatusInvalidParameter);
  const Options& o = call.gw.options;
  std::lock_guard<std::mutex> lock(call.gw.state);
  // value_or evaluates its argument first, so the real use is computed even when a configured
  // number replaces it. The limits sent below are the same for every suffix; only the use and the
  // file count depend on it.
  uint64_t used = o.quota_data_current.value_or(call.gw.store.UsedBytes(suffix));
  reply->body.U64(o.quota_data_hard)
      .U64(o.quota_data_soft)
      .U64(used)
      .U64(o.quota_inode_hard)
      .U64(o.quota_inode_soft)
      .U64(call.gw.store.FileCount(suffix));
  return true;
}

bool GetAllocationInfo(Call& call, Reply* reply) {
  FileKey key;
  uint64_t offset = 0;
  if (!ReadKey(call, &key) || !call.reader.U64(&offset)) return false;
  KeyFields(call, key);
  call.Field("offset", offset);
  if (!call.ShouldExecute(&reply->status)) return true;
  if (!ValidKey(key)) return Refuse(reply, kStatusInvalidParameter);
  const Options& o = call.gw.options;
  std::lock_guard<std::mutex> lock(call.gw.state);
  const FileState* file = call.gw.store.Find(key);
  if (!file) return Refuse(reply, kStatusFileNotFound);
  // With the default fragment size of 65536, a full reply of 16384 words covers 1 GiB. A client
  // with a larger file has to ask again with a higher offset.
  std::vector<uint32_t> words =
      Store::AllocationWords(*file, offset, o.fragment_size, o.block_size, kMaxAllocationWords);
  // Fragment size first, then block size, then the words.
  reply->body.U32(o.fragment_size).U32(o.block_size).U32(static_cast<uint32_t>(words.size()));
  for (uint32_t w : words) reply->body.U32(w);
  call.Field("words", words.size());
  return true;
}

bool ExtendedOpenCreate(Call& call, Reply* reply) {
  FileKey key;
  uint8_t flags = 0, type = 0;
  uint64_t id = 0;
  Reader& r = call.reader;
  if (!ReadKey(call, &key) || !r.U8(&flags) || !r.U64(&id) || !r.U8(&type)) return false;
  KeyFields(call, key);
  call.Field("flags", flags);
  call.Field("lock", id, true);
  call.TextField("type", LockTypeName(type));
  if (!call.ShouldExecute(&reply->status)) return true;
  // The three flag bits add up to at most 7, so a larger value has an unknown bit set. The lock
  // type is not tested, because a high value has a meaning of its own here.
  if (!ValidKey(key) || flags > 7) return Refuse(reply, kStatusInvalidParameter);

  Gateway& gw = call.gw;
  std::lock_guard<std::mutex> lock(gw.state);
  const FileState* file = gw.store.Find(key);
  if (!file && !(flags & kOpenCreate)) return Refuse(reply, kStatusFileNotFound);
  if (file && (flags & kOpenNewFile)) return Refuse(reply, kStatusFileExists);
  // Creating a missing file counts as writing, just like truncating an existing one. Opening an
  // existing file with kOpenCreate alone leaves its content as it is.
  bool writes = !file || (flags & kOpenTruncate);
  // A type above LOCK_EXCLUSIVE asks for no lock.
  bool locking = type <= kLockExclusive;
  // The levels rise in strength with their numbers, so max picks the stricter need. A SHARED open
  // that truncates needs NORMAL, and an EXCLUSIVE open that only reads needs EXCLUSIVE. A plain
  // open without a lock needs SHARED, which only another holder's EXCLUSIVE lock blocks.
  uint8_t needed = std::max<uint8_t>(locking ? type : uint8_t{kLockShared},
                                     writes ? uint8_t{kLockNormal} : uint8_t{kLockShared});
  if ((reply->status = gw.locks.Check(key, id, needed))) return true;
  // Only a new file adds to the count, so truncating still works at the limit. With a limit of 10,
  // the tenth file is created and the eleventh refused.
  if (!file && gw.store.FileCount("") >= gw.options.quota_inode_hard) {
    return Refuse(reply, kStatusDiskFull);
  }
  if (writes && !gw.store.CreateEmpty(key)) return Refuse(reply, kStatusStoreFailure);
  // When no lock is asked for, the caller gets back the id it sent, 0 included.
  uint64_t granted = id;
  // Taken after the file has been created, so a store failure leaves no new lock behind.
  if (locking && (reply->status = gw.locks.Lock(key, id, type, &granted))) return true;
  // Looked up again, because the earlier pointer is null for a file that has just been created.
  file = gw.store.Find(key);
  reply->body.U64(granted)
      .U64(file->mtime_us)
      .U64(file->size)
      .U64(Store::PhysicalSize(*file, gw.options.block_size));
  call.Field("granted", granted, true);
  return true;
}

}  // namespace

// Picks the handler by method and passes its result on: true means the reply is filled in, false
// that the body could not be read.
bool HandleShortRequest(Call& call, Reply* reply) {
  switch (call.method) {
    case Method::kHandshake:
      return Handshake(call, reply);
    case Method::kGetFileSize:
      return GetFileSize(call, reply);
    case Method::kGetFileInfo:
      return GetFileInfo(call, reply);
    case Method::kGetFileInfoList:
      return GetFileInfoList(call, reply);
    case Method::kLockFile:
      return LockFile(call, reply);
    case Method::kUnlockFile:
      return UnlockFile(call, reply);
    case Method::kDeleteFile:
      return DeleteFile(call, reply);
    case Method::kRenameFile:
      return RenameFile(call, reply);
    case Method::kSwapFiles:
      return SwapFiles(call, reply);
    case Method::kSparseFile:
      return SparseFile(call, reply);
    case Method::kGetQuota:
      return GetQuota(call, reply);
    case Method::kGetAllocationInfo:
      return GetAllocationInfo(call, reply);
    case Method::kExtendedOpenCreate:
      return ExtendedOpenCreate(call, reply);
    // These carry their data as samples and are not served here. They are listed instead of a
    // default label, so that compilers can warn when a new Method value has no case.
    case Method::kAppendFile:
    case Method::kReplaceFile:
    case Method::kReadFile:
      break;
  }
  return false;
}

}  // namespace GatewaySim
