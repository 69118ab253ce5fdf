#include "tool/copy_engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "common/event.h"
#include "common/semaphore.h"
#include "common/thread.h"
#include "file/file_error.h"
#include "storage/remote_file.h"
#include "tool/cancellation.h"

namespace Tool {
namespace {

// True when the 4096-byte page at `page` holds only zero bytes.
bool PageIsZero(const uint8_t* page) {
  for (uint64_t word = 0; word < kZeroPageSize / 8; ++word) {
    uint64_t value;
    std::memcpy(&value, page + word * 8, 8);
    if (value != 0) return false;
  }
  return true;
}

// One chunk buffer: mapped memory, asked to be backed by huge pages, so that
// filling the buffers of a copy does not cost one page fault per 4 KiB.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(uint64_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<uint8_t*>(p);
  }
  ~ChunkBuffer() { munmap(data_, size_); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_;
};

// Runs `wait`, a timed wait that is true once its event happened, until it
// is. While a cancel is asked, the storage requests in flight are cut again
// at each look: a reader may have sent its read after the cancel's own cut,
// and a gateway that holds that read up must not hold the cancel up.
template <class Wait>
void WaitCuttingOnCancel(Wait wait) {
  constexpr uint32_t kCancelLookMs = 100;
  while (!wait(kCancelLookMs)) {
    if (CancelAsked()) CutRequestsInFlight();
  }
}

// Reads up to `size` bytes into `buffer` with one read; a count short of
// `size` means the end of the source. Returns the byte count.
uint64_t ReadChunk(i_file& source, uint8_t* buffer, uint64_t size) {
  uint64_t count = 0;
  source.Read(buffer, size, count);
  return std::min(count, size);
}

// Everything both reader sides share with the writer.
class ParallelCopyingBase {
 public:
  ParallelCopyingBase(uint64_t source_size, const CopyGeometry& geometry)
      : geometry_(geometry),
        sourceSize(source_size),
        chunkCount((source_size + geometry.chunkSize - 1) / geometry.chunkSize),
        filledChunks(0),
        freeBuffers(geometry.bufferCount) {
    // Allocated before any thread starts: a failure leaves as std::bad_alloc.
    buffers.reserve(geometry.bufferCount);
    for (uint32_t i = 0; i < geometry.bufferCount; ++i)
      buffers.push_back(std::make_unique<ChunkBuffer>(geometry.chunkSize));
    // Buffer 0 on top: the first chunk goes into it.
    for (uint32_t i = geometry.bufferCount; i > 0; --i) freeStack_.push_back(i - 1);
  }
  virtual ~ParallelCopyingBase() = default;

  // Reads chunks first .. end - 1 into buffers and hands them to the writer
  // in index order; returns the index at which it stopped.
  virtual uint64_t ReadChunks(uint64_t first, uint64_t end) = 0;
  // Whether the reader side hands over one empty chunk for an empty source.
  virtual bool HandsOverEmptySource() const = 0;

  void FindUnallocatedChunks(ri_file& source);
  static uint32_t ReaderThreadMain(void* engine);
  Common::Error WriteChunks(ro_file& target, uint64_t& copied);
  void RunReaderAndWriter(ro_file& target, uint64_t& copied, Common::Error& result);

  // The shared first error; each side may store and read it at any time.
  void StoreError(const Common::Error& e) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (sharedError_.Empty()) sharedError_ = e;
  }
  bool HasError() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return !sharedError_.Empty();
  }
  Common::Error SharedError() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return sharedError_;
  }
  // Moves `file`'s error into the shared error; true when there was one.
  bool MoveErrorIn(file_object& file) {
    if (!file.InError()) return false;
    StoreError(file.TakeError());
    return true;
  }

  // After a wait on `freeBuffers`: takes the buffer given back last. False
  // when there is none, which happens only after a failure was stored (the
  // writer then signals once without giving a buffer back).
  bool TakeFreeBuffer(uint32_t& buffer) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    if (freeStack_.empty()) return false;
    buffer = freeStack_.back();
    freeStack_.pop_back();
    return true;
  }
  // The writer is done with `buffer`: it may be filled again.
  void GiveBack(uint32_t buffer) {
    {
      std::lock_guard<std::mutex> lock(bufferMutex_);
      freeStack_.push_back(buffer);
    }
    freeBuffers.Signal();
  }
  // Hands the chunk in `buffer` of `length` bytes to the writer; chunks are
  // handed over in chunk order.
  void HandOver(uint32_t buffer, uint64_t length) {
    {
      std::lock_guard<std::mutex> lock(bufferMutex_);
      filled_.push_back({buffer, length});
    }
    lastReadLength.exchange(static_cast<int64_t>(length));
    filledChunks.Signal();
  }
  // After a wait on `filledChunks`: the next chunk in chunk order.
  std::pair<uint32_t, uint64_t> TakeFilled() {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    const auto chunk = filled_.front();
    filled_.pop_front();
    return chunk;
  }

  const CopyGeometry geometry_;
  const uint64_t sourceSize;
  const uint64_t chunkCount;
  std::set<int64_t> unallocatedChunks;
  std::vector<std::unique_ptr<ChunkBuffer>> buffers;
  std::atomic<int64_t> chunksHandedOver{0};
  std::atomic<int64_t> lastReadLength{0};
  Semaphore filledChunks;
  Semaphore freeBuffers;

 private:
  std::mutex errorMutex_;
  Common::Error sharedError_;
  // Which buffer a chunk uses: the reader side takes the buffer the writer
  // gave back last, so that a copy whose writer keeps up cycles through a
  // few buffers and touches a few chunks' worth of memory instead of all of
  // them (first touches of fresh memory cost more than the copy itself).
  // Each handed-over chunk keeps its buffer and the byte count of its own
  // read, in chunk order.
  std::mutex bufferMutex_;
  std::vector<uint32_t> freeStack_;
  std::deque<std::pair<uint32_t, uint64_t>> filled_;

  void SeekRelAndExtend(ro_file& target, uint64_t distance, uint64_t& position);
  bool WriteRun(ro_file& target, const uint8_t* data, uint64_t size);
};

void ParallelCopyingBase::FindUnallocatedChunks(ri_file& source) {
  QStorage::File::AllocInfoRequest request;
  request.code = IoctlCode::ALCI;
  request.offset = 0;
  int64_t previous = 0;
  for (;;) {
    request.values.clear();
    source.IOCTL(&request);
    if (source.InError()) {
      // A source that does not answer is copied whole.
      source.TakeError();
      break;
    }
    const int64_t reached = request.offset;
    const uint64_t granule = request.fragmentSize;
    // An answer that does not move forward, or that cannot be read, ends the
    // query; what is known so far stands.
    if (reached <= previous || granule == 0) break;
    const uint64_t span = static_cast<uint64_t>(reached - previous);
    for (uint64_t step = 0; step < span; step += geometry_.chunkSize) {
      const uint64_t flag = step / granule;
      if (flag >= request.values.size()) break;
      const uint64_t chunk = (static_cast<uint64_t>(previous) + step) / geometry_.chunkSize;
      // Chunks past the source's end are no chunks of this copy.
      if (chunk >= chunkCount) break;
      if (request.values[flag] == 0) unallocatedChunks.insert(static_cast<int64_t>(chunk));
    }
    previous = reached;
    if (static_cast<uint64_t>(previous) >= sourceSize) break;
  }
}

uint32_t ParallelCopyingBase::ReaderThreadMain(void* argument) {
  auto* engine = static_cast<ParallelCopyingBase*>(argument);
  uint64_t b = 0;
  for (;;) {
    auto next = engine->unallocatedChunks.lower_bound(static_cast<int64_t>(b));
    if (next == engine->unallocatedChunks.end()) {
      b = engine->ReadChunks(b, engine->chunkCount);
    } else if (static_cast<uint64_t>(*next) == b) {
      while (engine->unallocatedChunks.count(static_cast<int64_t>(b)) != 0) ++b;
    } else {
      b = engine->ReadChunks(b, static_cast<uint64_t>(*next));
    }
    if (b >= engine->chunkCount || engine->HasError()) return 0;
  }
}

void ParallelCopyingBase::SeekRelAndExtend(ro_file& target, uint64_t distance, uint64_t& position) {
  const int64_t reached = target.SeekRel(static_cast<int64_t>(distance));
  if (!target.InError()) target.Truncate(reached);
  position = static_cast<uint64_t>(reached);
}

// One write with the exact-write rule; false when the target is in error.
bool ParallelCopyingBase::WriteRun(ro_file& target, const uint8_t* data, uint64_t size) {
  uint64_t count = 0;
  target.Write(data, size, count);
  if (!target.InError() && count < size)
    target.SetFileError(kFileDiskFull, OV_PLACE("WriteChunks"));
  return !target.InError();
}

Common::Error ParallelCopyingBase::WriteChunks(ro_file& target, uint64_t& copied) {
  const uint64_t page = kZeroPageSize;
  uint64_t w = 0;
  // An empty source: only a reader side that hands over an empty chunk is
  // waited for.
  if (sourceSize == 0 && !HandsOverEmptySource()) return SharedError();
  do {
    const uint64_t chunk = w / geometry_.chunkSize;
    if (unallocatedChunks.count(static_cast<int64_t>(chunk)) != 0) {
      uint64_t ignored = 0;
      SeekRelAndExtend(target, std::min<uint64_t>(sourceSize - w, geometry_.chunkSize), ignored);
      if (target.InError()) {
        StoreError(target.TakeError());
        freeBuffers.Signal();
      } else {
        w = ignored;
      }
    } else {
      WaitCuttingOnCancel([&](uint32_t ms) { return filledChunks.Wait(ms); });
      const auto [index, n] = TakeFilled();
      const uint8_t* a = buffers[index]->get();
      uint64_t d = n;
      bool failed = false;
      while (!failed) {
        if (d <= page) {
          failed = !WriteRun(target, a, d);
          break;
        }
        const uint64_t whole = d / page;
        uint64_t run = 0;
        while (run < whole && !PageIsZero(a + run * page)) ++run;
        if (!WriteRun(target, a, run * page)) {
          failed = true;
          break;
        }
        a += run * page;
        d -= run * page;
        if (run == whole) continue;
        uint64_t zeros = 0;
        const uint64_t left = d / page;
        while (zeros < left && PageIsZero(a + zeros * page)) ++zeros;
        uint64_t ignored = 0;
        SeekRelAndExtend(target, zeros * page, ignored);
        if (target.InError()) {
          failed = true;
          break;
        }
        a += zeros * page;
        d -= zeros * page;
      }
      if (failed) {
        StoreError(target.TakeError());
        GiveBack(index);
      } else {
        w += n;
        copied += n;
        GiveBack(index);
        // A short read without an error (the source shrank) ends the copy
        // short instead of waiting for chunks that will not come.
        if (n < geometry_.chunkSize && w < sourceSize && !HasError()) {
          StoreError(MakeFileError(kFileEndOfFile, OV_PLACE("WriteChunks")));
          // The reader side may be waiting for a buffer: let it see the error.
          freeBuffers.Signal();
        }
      }
    }
    if (HasError()) return SharedError();
  } while (w < sourceSize);
  return SharedError();
}

void ParallelCopyingBase::RunReaderAndWriter(ro_file& target, uint64_t& copied,
                                             Common::Error& result) {
  Common::Thread reader(&ParallelCopyingBase::ReaderThreadMain, this);
  result = WriteChunks(target, copied);
  WaitCuttingOnCancel([&](uint32_t ms) { return reader.Wait(ms); });
  reader.Join();
}

// The upload's reader side: one reader thread over the source.
class ParallelCopying : public ParallelCopyingBase {
 public:
  ParallelCopying(ri_file& source, uint64_t size, const CopyGeometry& geometry)
      : ParallelCopyingBase(size, geometry), sourceFile(source) {}

  uint64_t ReadChunks(uint64_t first, uint64_t end) override {
    sourceFile.Seek(static_cast<int64_t>(first * geometry_.chunkSize));
    MoveErrorIn(sourceFile);
    for (;;) {
      freeBuffers.Wait();
      uint32_t index = 0;
      if (!TakeFreeBuffer(index)) return first;
      const uint64_t count = ReadChunk(sourceFile, buffers[index]->get(), geometry_.chunkSize);
      MoveErrorIn(sourceFile);
      chunksHandedOver.fetch_add(1);
      HandOver(index, count);
      ++first;
      if (first >= end || HasError()) return first;
    }
  }
  bool HandsOverEmptySource() const override { return true; }

  ri_file& sourceFile;
};

// One handle of a download and its worker thread.
struct Reader {
  Reader(std::unique_ptr<ri_file> h, uint64_t length)
      : readLength(length),
        handle(std::move(h)),
        startEvent(false, false),
        doneEvent(false, false) {}

  static uint32_t StreamWorkerMain(void* argument) {
    auto* reader = static_cast<Reader*>(argument);
    while (!reader->stopRequested.load()) {
      reader->startEvent.WaitForever();
      if (reader->stopRequested.load()) return 0;
      // After a cancel no read is sent: the download is ending.
      if (CancelAsked()) {
        reader->bytesRead = 0;
        reader->handle->SetError(CanceledError(OV_PLACE("StreamWorkerMain")));
      } else {
        reader->bytesRead = ReadChunk(*reader->handle, reader->targetBuffer, reader->readLength);
      }
      if (reader->handle->InError()) reader->stopRequested.store(true);
      reader->doneEvent.Set();
    }
    return 0;
  }

  void Start() { workerThread = std::make_unique<Common::Thread>(&StreamWorkerMain, this); }

  ~Reader() {
    stopRequested.store(true);
    startEvent.Set();
    if (!workerThread) return;
    WaitCuttingOnCancel([&](uint32_t ms) { return workerThread->Wait(ms); });
    workerThread->Join();
  }

  const uint64_t readLength;
  std::unique_ptr<ri_file> handle;
  Event startEvent;
  Event doneEvent;
  uint8_t* targetBuffer = nullptr;
  uint32_t bufferIndex = 0;
  uint64_t bytesRead = 0;
  std::atomic<bool> stopRequested{false};
  std::unique_ptr<Common::Thread> workerThread;
};

// The download's reader side: a coordinator that hands successive chunks to
// the readers in turn and passes their results on in chunk order.
class MultiStreamParallelCopying : public ParallelCopyingBase {
 public:
  MultiStreamParallelCopying(uint64_t size, const CopyGeometry& geometry)
      : ParallelCopyingBase(size, geometry) {}

  uint64_t ReadChunks(uint64_t first, uint64_t end) override {
    const size_t n = readers.size();
    size_t i = 0;
    while (i < n && first < end) {
      if (HasError() || !Dispatch(*readers[i], first)) break;
      ++i;
      ++first;
    }
    size_t f = 0;
    while (first < end) {
      if (HasError()) break;
      Collect(*readers[f]);
      --i;
      if (HasError() || !Dispatch(*readers[f], first)) break;
      ++i;
      f = (f + 1) % n;
      ++first;
    }
    while (i > 0 && !HasError()) {
      Collect(*readers[f]);
      f = (f + 1) % n;
      --i;
    }
    return first;
  }
  bool HandsOverEmptySource() const override { return false; }

  std::vector<std::shared_ptr<Reader>> readers;

 private:
  // Starts `reader` on `chunk`; false when no buffer is left after a failure.
  bool Dispatch(Reader& reader, uint64_t chunk) {
    freeBuffers.Wait();
    uint32_t index = 0;
    if (!TakeFreeBuffer(index)) return false;
    chunksHandedOver.fetch_add(1);
    reader.handle->Seek(static_cast<int64_t>(chunk * geometry_.chunkSize));
    reader.targetBuffer = buffers[index]->get();
    reader.bufferIndex = index;
    reader.startEvent.Set();
    return true;
  }
  void Collect(Reader& reader) {
    reader.doneEvent.WaitForever();
    MoveErrorIn(*reader.handle);
    HandOver(reader.bufferIndex, reader.bytesRead);
  }
};

}  // namespace

Common::Error CopyWithReadAhead(ri_file& source, ro_file& target, uint64_t& copied,
                                const CopyGeometry& geometry) {
  copied = 0;
  const int64_t size = source.Size();
  if (source.InError()) return source.TakeError();
  ParallelCopying engine(source, static_cast<uint64_t>(std::max<int64_t>(size, 0)), geometry);
  engine.FindUnallocatedChunks(source);
  Common::Error result;
  engine.RunReaderAndWriter(target, copied, result);
  return result;
}

Common::Error CopyWithReadAheadMultiStream(i_dir& box, const WString& name, ro_file& target,
                                           uint64_t& copied, std::unique_ptr<ri_file> handle,
                                           const CopyGeometry& geometry) {
  copied = 0;
  if (!handle) {
    std::unique_ptr<i_file> opened(box.OpenI(name.c_str(), false));
    Common::Error e = box.TakeError();
    if (e) return e;
    handle.reset(dynamic_cast<ri_file*>(opened.get()));
    if (!handle) return MakeFileError(kFileNotSupported, OV_PLACE("CopyWithReadAheadMultiStream"));
    opened.release();
  }
  const int64_t size = handle->Size();
  if (handle->InError()) return handle->TakeError();
  MultiStreamParallelCopying engine(static_cast<uint64_t>(std::max<int64_t>(size, 0)), geometry);
  engine.FindUnallocatedChunks(*handle);
  engine.readers.push_back(std::make_shared<Reader>(std::move(handle), geometry.chunkSize));
  engine.readers.back()->Start();
  if (static_cast<uint64_t>(size) > geometry.multiStreamThreshold) {
    // More handles than buffers would leave the coordinator waiting for a
    // buffer only the writer frees before any chunk reaches the writer.
    while (engine.readers.size() < geometry.bufferCount) {
      std::unique_ptr<i_file> opened(box.OpenI(name.c_str(), true));
      Common::Error e = box.TakeError();
      if (e) {
        opened.reset();
        if (e.Code() == kFileDriveNotReady) break;
        engine.readers.clear();
        return e;
      }
      std::unique_ptr<ri_file> more(dynamic_cast<ri_file*>(opened.get()));
      if (!more) {
        engine.readers.clear();
        return MakeFileError(kFileNotSupported, OV_PLACE("CopyWithReadAheadMultiStream"));
      }
      opened.release();
      engine.readers.push_back(std::make_shared<Reader>(std::move(more), geometry.chunkSize));
      engine.readers.back()->Start();
    }
  }
  Common::Error result;
  engine.RunReaderAndWriter(target, copied, result);
  // Readers in the order of opening; each waits for a read still running.
  for (auto& reader : engine.readers) reader.reset();
  engine.readers.clear();
  return result;
}

}  // namespace Tool
