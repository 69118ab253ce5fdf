// The write cache: its spill file stays unused in the common pattern, is
// unnamed, and reuses freed space; and a long random run of appends, flush
// buffers, releases and cuts against a plain model of the stream, with byte
// I/O and with aligned I/O through a file factory that refuses any
// unaligned transfer.
#include "archive/archive_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "archive/archive_requests.h"
#include "archive_fixtures.h"
#include "file/dir_delegate.h"
#include "file/file_delegate.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

// Checks the write cache against known bytes, in fixed sequences and in long seeded random ones.
// Data goes in at the end, is handed out from a held position by GetFlushBuffer, and leaves at the
// front through Release or at the tail through CutTail; positions count from the start of the
// stream throughout. For aligned I/O, a directory wrapper gives the cache a factory whose files
// count unaligned transfers. That count is looked at once the cache is gone, so transfers made
// while it closes are included.
constexpr uint64_t kChunk = 64 * 1024;

// Each byte follows from its position alone, so any piece can be made again without the rest. The
// shifted term tells 512-byte blocks apart: positions 0 and 256 both give 0, position 512 gives 1.
// The whole repeats after 131072 bytes, two chunks.
std::string Pattern(uint64_t from, uint64_t n) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i)
    out[i] = static_cast<char>(((from + i) * 131 + ((from + i) >> 9)) & 0xFF);
  return out;
}

class CacheTest : public archive_test::ScratchTest {
 public:
  std::unique_ptr<rio_dir> TempDir() {
    return std::unique_ptr<rio_dir>(new posix_dir(root.string()));
  }
};

TEST_F(CacheTest, ChunkAtATimeNeverMakesTheTemporaryFile) {
  // The window takes one chunk and the slack, so a chunk that is released before the next arrives
  // never has to spill.
  ArchiveCache cache(kChunk + ArchiveCache::kWindowSlack, TempDir());
  for (uint64_t round = 0; round < 5; ++round) {
    const std::string data = Pattern(round * kChunk, kChunk);
    ASSERT_TRUE(cache.Append(data.data(), data.size()));
    // A new volume's first chunk with header room, then the rest.
    uint8_t* p = cache.GetFlushBuffer(cache.Base(), kChunk - 32, 32, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 32), kChunk - 32),
              data.substr(0, kChunk - 32));
    // Overwriting the headroom must leave the held stream alone; the next buffer, with the chunk's
    // last 32 bytes, is compared after it.
    std::memset(p, 0xEE, 32);  // the header goes there
    p = cache.GetFlushBuffer(cache.Base() + kChunk - 32, 32, 0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 32), data.substr(kChunk - 32));
    cache.Release(kChunk);
  }
  EXPECT_FALSE(cache.HasTemporaryFile());
  EXPECT_EQ(cache.Base(), 5 * kChunk);
}

TEST_F(CacheTest, SpillFileIsUnnamedAndReusesFreedSpace) {
  ArchiveCache cache(kChunk + ArchiveCache::kWindowSlack, TempDir());
  const std::string data = Pattern(0, 4 * kChunk);
  // Two chunks do not fit a window of one chunk and the slack, so this append has to spill.
  ASSERT_TRUE(cache.Append(data.data(), 2 * kChunk));
  EXPECT_TRUE(cache.HasTemporaryFile());
  EXPECT_TRUE(Names().empty());  // created, then unnamed at once
  // A spilled position is read back.
  uint8_t* p = cache.GetFlushBuffer(0, kChunk - 32, 32, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 32), kChunk - 32), data.substr(0, kChunk - 32));
  cache.Release(kChunk);
  // The older chunk's extent is free; the next spill (a little more than a
  // chunk) fills it before the file grows.
  const uint64_t used = cache.TemporaryFileEnd();
  // The first chunk is released, yet the end stays at 131072: free space in front of used space
  // does not shorten the file.
  EXPECT_EQ(used, 2 * kChunk);
  ASSERT_TRUE(cache.Append(data.data() + 2 * kChunk, 2 * kChunk));
  EXPECT_GT(cache.TemporaryFileEnd(), used);
  // A spill that passed over the freed chunk would move the end by more than a chunk; filling it
  // first leaves only the small excess to add, which is less than the slack.
  EXPECT_LT(cache.TemporaryFileEnd(), used + ArchiveCache::kWindowSlack);
  for (uint64_t at = kChunk; at < 4 * kChunk; at += kChunk) {
    p = cache.GetFlushBuffer(at, kChunk, 0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), kChunk), data.substr(at, kChunk));
  }
  // Releasing everything frees every extent: the used part shrinks to 0.
  cache.Release(3 * kChunk);
  EXPECT_EQ(cache.BytesHeld(), 0u);
  EXPECT_EQ(cache.TemporaryFileEnd(), 0u);
}

TEST_F(CacheTest, CutTailAndSkip) {
  ArchiveCache cache(kChunk + ArchiveCache::kWindowSlack, TempDir());
  const std::string data = Pattern(0, 2 * kChunk);
  ASSERT_TRUE(cache.Append(data.data(), 2 * kChunk));
  // Cuts 65546 of 131072 bytes, so the stream ends at 65526, inside the first chunk and 10 bytes
  // short of its edge.
  cache.CutTail(kChunk + 10);
  EXPECT_EQ(cache.End(), kChunk - 10);
  ASSERT_TRUE(cache.Append("abc", 3));
  // The 13 bytes span the cut: ten old ones up to the new end, then the three appended there.
  uint8_t* p = cache.GetFlushBuffer(kChunk - 20, 13, 0, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 13), data.substr(kChunk - 20, 10) + "abc");
  cache.Release(cache.BytesHeld());
  // Nothing is held at this point, so the skip moves the base from 65529 to 66529 without storing
  // anything.
  cache.Skip(1000);
  EXPECT_EQ(cache.Base(), kChunk - 7 + 1000);
  EXPECT_EQ(cache.BytesHeld(), 0u);
  EXPECT_EQ(cache.TemporaryFileEnd(), 0u);
}

// A temporary file that refuses transfers at unaligned offsets, sizes or
// addresses, as a file opened for direct I/O does.
class AlignedFile : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
 public:
  AlignedFile(std::unique_ptr<rio_file> file, uint32_t alignment, int* violations)
      : rio_file_delegate_base(std::move(file)), alignment_(alignment), violations_(violations) {}
  // Read and Write are given no offset, so the position is noted here. They leave it as it is,
  // which is enough for the check: a full transfer of an aligned size moves the real position by a
  // multiple of the alignment.
  int64_t Seek(int64_t position) override {
    position_ = position;
    return rio_file_delegate_base::Seek(position);
  }
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    Check(buffer, size);
    rio_file_delegate_base::Read(buffer, size, count);
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    Check(data, size);
    rio_file_delegate_base::Write(data, size, count);
  }

 private:
  // A violation is only counted and the transfer still goes through, so a run continues to its
  // end. The counter belongs to the factory, which must therefore outlive the file.
  void Check(const void* p, uint64_t size) {
    if (position_ % alignment_ != 0 || size % alignment_ != 0 ||
        reinterpret_cast<uintptr_t>(p) % alignment_ != 0)
      ++*violations_;
  }
  int64_t position_ = 0;
  uint32_t alignment_;
  int* violations_;
};

class AlignedFactory : public DirectoryFileFactory {
 public:
  AlignedFactory(rio_dir& dir, uint32_t alignment) : dir_(dir), alignment_(alignment) {}
  // The caller owns the file returned. The call is counted before the file is made, so a failed
  // creation counts as well.
  rio_file* CreateFile(const char16_t* name, uint32_t, uint32_t) override {
    ++created;
    std::unique_ptr<rio_file> file(dir_.Create(name, false, nullptr));
    if (file == nullptr) return nullptr;
    return new AlignedFile(std::move(file), alignment_, &violations);
  }
  uint32_t BlockSize() override { return alignment_; }
  int created = 0;
  int violations = 0;

 private:
  rio_dir& dir_;
  uint32_t alignment_;
};

// A temporary directory that answers "NCDR" with the factory above.
class FactoryDir : public rio_dir_delegate {
 public:
  FactoryDir(std::unique_ptr<rio_dir> dir, AlignedFactory* factory)
      : rio_dir_delegate(std::move(dir)), factory_(factory) {}
  void IOCTL(IoctlRequest* request) override {
    if (request->code == IoctlCode::NCDR) {
      // The cast relies on the code: a request marked NCDR has to be a FileFactoryRequest.
      static_cast<FileFactoryRequest*>(request)->factory = factory_;
      error = Common::NoError();
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  AlignedFactory* factory_;
};

// The seed fixes the run, so a failing step can be repeated. The model keeps released bytes too,
// which lets a stream position index it directly. A failed ASSERT leaves only this function, and
// the calling test goes on.
void RandomRun(ArchiveCache& cache, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string model;  // the whole stream from position 0
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would divide by zero.
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
  for (int step = 0; step < 3000; ++step) {
    const uint64_t held = cache.BytesHeld();
    // Out of ten draws, three append, four ask for a flush buffer, two release and one cuts the
    // tail.
    switch (random() % 10) {
      case 0:
      case 1:
      case 2: {
        // Holding up to a few windows' worth forces spills.
        if (held > 4 * kChunk) break;
        const uint64_t n = pick(kChunk / 2) + 1;
        const std::string data = Pattern(model.size(), n);
        if (random() % 4 == 0) {
          ASSERT_TRUE(cache.AppendZeros(n));
          model.append(n, '\0');
        } else {
          ASSERT_TRUE(cache.Append(data.data(), n));
          model += data;
        }
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6: {
        if (held == 0) break;
        const uint32_t headroom = random() % 3 == 0 ? 32 : 0;
        const uint32_t alignment = random() % 2 == 0 ? 1 : 512;
        const uint64_t position = cache.Base() + pick(held);
        // The position lies before the end, so room is at least 1. Headroom and data together stay
        // within a chunk: with 32 bytes of headroom the length is at most 65504.
        const uint64_t room = std::min<uint64_t>(cache.End() - position, kChunk - headroom);
        const uint64_t length = pick(room) + 1;
        uint8_t* p = cache.GetFlushBuffer(position, length, headroom, alignment);
        ASSERT_NE(p, nullptr) << "step " << step;
        // The alignment holds for the start of the buffer, headroom included; with 32 bytes of
        // headroom the data itself begins 32 bytes past the aligned address.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(p + headroom), length),
                  model.substr(position, length))
            << "step " << step << " at " << position << "+" << length;
        // Spoils the headroom, so that a later step finds out if it overlapped bytes still held.
        std::memset(p, 0xA5, headroom);
        break;
      }
      case 7:
      case 8:
        // The range runs from 0 to all that is held, so empty and complete releases both occur.
        // The model is left alone, as a release moves only the base.
        cache.Release(pick(held + 1));
        break;
      case 9: {
        const uint64_t n = pick(std::min<uint64_t>(held, kChunk) + 1);
        cache.CutTail(n);
        // A cut takes bytes off the end of the stream itself, so here the model shrinks with it.
        model.resize(model.size() - n);
        break;
      }
    }
    ASSERT_EQ(cache.End(), model.size());
  }
  cache.Release(cache.BytesHeld());
  EXPECT_EQ(cache.TemporaryFileEnd(), 0u);
}

TEST_F(CacheTest, RandomRunMatchesTheModel) {
  ArchiveCache cache(kChunk + ArchiveCache::kWindowSlack, TempDir());
  RandomRun(cache, 1);
  EXPECT_TRUE(cache.HasTemporaryFile());
}

TEST_F(CacheTest, RandomRunWithAlignedTemporaryFile) {
  AlignedFactory factory(*dir, 512);
  {
    // Declared after the factory and in its own scope, so the temporary file is gone before the
    // counters are read and while they still exist.
    ArchiveCache cache(kChunk + ArchiveCache::kWindowSlack,
                       std::make_unique<FactoryDir>(TempDir(), &factory));
    EXPECT_EQ(cache.Alignment(), 512u);
    RandomRun(cache, 2);
  }
  // One file has to serve the whole run, however often the cache spills.
  EXPECT_EQ(factory.created, 1);
  EXPECT_EQ(factory.violations, 0);
}

TEST_F(CacheTest, IoctlGoesToTheTemporaryDirectory) {
  ArchiveCache cache(kChunk + ArchiveCache::kWindowSlack, TempDir());
  IoctlRequest unknown{IoctlCode::WPAD};
  // The plain directory does not know this code, and its refusal has to come back as the cache's
  // own result.
  EXPECT_EQ(cache.IOCTL(&unknown).Code(), kFileNotSupported);
}

}  // namespace
}  // namespace backupmedia
