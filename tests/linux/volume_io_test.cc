// Volume I/O over loop devices: random ranges with aligned and unaligned
// buffers equal the backing file for 512- and 4096-byte sectors, requests
// past the end fail, a late node is opened on a retry, the last-sector
// request fills in only the device's last sector, managed devices are
// unlocked once per run of writes, and the partition-table re-read waits as
// it should.
#include "linux/volume_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>

#include "device_test_support.h"
#include "linux/device_handle.h"
#include "linux/disk_notifier.h"
#include "linux/hook_module.h"
#include "linux_test_support.h"

namespace {

using device_test::ActingSleeper;
using device_test::CannedIoctl;
using device_test::LoopDevice;
using device_test::RecordOf;
using LinuxEx::OP_READ;
using LinuxEx::OP_SYNC;
using LinuxEx::OP_WRITE;
using LinuxEx::VolumeIo;

// Runs reads, writes and partition-table re-reads through VolumeIo on loop devices and compares
// the result with the backing file, read on its own. A record gives VolumeIo the node, the device
// numbers, the sector size and the size in sectors, and VolumeIo writes its findings back into
// that same record. The fixture's canned ioctls stand in for chosen kernel requests, and its
// sleeper records the pauses, so retries can be checked by their lengths. Shifting a buffer off
// its alignment sends the request down the other path. Written data is looked at only after
// ReleaseResources and a sync. Tests that need a loop device are skipped where none can be made.
constexpr unsigned long kBlkRrPart = 0x125F;
constexpr unsigned long kBlkGetLastSect = 0x126C;

// Owns a block aligned to 4096 bytes with 4096 bytes to spare, so that Bytes() plus a small shift
// still has room for the full size. It frees the block itself and must not be copied, or two
// objects would free the same block.
struct AlignedMemory {
  explicit AlignedMemory(size_t size) {
    // A null pointer after a failure leaves the destructor nothing to free.
    if (posix_memalign(&memory, 4096, size + 4096) != 0) memory = nullptr;
  }
  ~AlignedMemory() { free(memory); }
  unsigned char* Bytes() { return static_cast<unsigned char*>(memory); }
  void* memory = nullptr;
};

// Takes offset and length in bytes. The result is cut to what was read, so a range past the end
// comes back shorter, and a file that can't be opened gives an empty string; either way a
// comparison with a full buffer fails.
std::string FileRange(const std::string& path, uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return std::string();
  fseeko(file, static_cast<off_t>(offset), SEEK_SET);
  bytes.resize(fread(bytes.data(), 1, length, file));
  fclose(file);
  return bytes;
}

using VolumeIoTest = device_test::DeviceFixture;

TEST_F(VolumeIoTest, RandomRangesEqualTheBackingFile) {
  for (uint32_t sector_size : {512u, 4096u}) {
    SCOPED_TRACE(sector_size);
    const uint64_t bytes = 8 << 20;
    LoopDevice loop(dir / ("backing" + std::to_string(sector_size)), bytes, sector_size);
    if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
    LinuxEx::DiskSupport support(MakeSetup());
    UnixVolID record =
        RecordOf(loop.Path(), loop.Major(), loop.Minor(), sector_size, bytes / sector_size);
    VolumeIo io(support, record);
    AlignedMemory memory(1 << 20);
    // A fixed seed per sector size makes the same ranges come up in each run, so a failure can be
    // repeated.
    std::mt19937 random(sector_size);
    for (int round = 0; round < 40; ++round) {
      // From 1 to 2047 sectors of 512 bytes, or 1 to 255 of 4096, which is always at least one
      // sector less than the buffer.
      const uint64_t count = 1 + random() % ((1 << 20) / sector_size - 1);
      // The highest start is size minus count, so a range may touch the last sector but never pass
      // it.
      const uint64_t first = random() % (record.size - count + 1);
      // Aligned, odd, and sector-misaligned but even addresses.
      const size_t shift = round % 3 == 0 ? 0 : (round % 3 == 1 ? 1 : 2);
      unsigned char* buffer = memory.Bytes() + shift;
      // Bytes the read fails to fill keep this value and show up in the comparison, instead of
      // data left from the round before.
      memset(buffer, 0xEE, count * sector_size);
      // OpInt returns an error object that is true on failure, hence the ASSERT_FALSE.
      ASSERT_FALSE(io.OpInt(OP_READ, first, buffer, count)) << first << "+" << count;
      ASSERT_EQ(std::string(reinterpret_cast<char*>(buffer), count * sector_size),
                FileRange(dir / ("backing" + std::to_string(sector_size)), first * sector_size,
                          count * sector_size));
    }
    // The node was there from the start, so no open had to be retried.
    EXPECT_TRUE(sleeper.pauses.empty());
  }
}

TEST_F(VolumeIoTest, WritesReachTheBackingFileThroughBothPaths) {
  const uint64_t bytes = 4 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, bytes / 512);
  VolumeIo io(support, record);
  AlignedMemory memory(1 << 20);
  for (size_t shift : {0, 3}) {
    unsigned char* buffer = memory.Bytes() + shift;
    for (size_t i = 0; i < 600 * 512; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + shift);
    // The two rounds write sectors 11 to 610 and 3001 to 3600. As the ranges don't overlap, the
    // second can't pass on data left by the first.
    const uint64_t first = shift == 0 ? 11 : 3001;
    ASSERT_FALSE(io.OpInt(OP_WRITE, first, buffer, 600));
    io.ReleaseResources();  // the loop device's cache reaches the file on close
    TestSupport::Shell("sync");
    EXPECT_EQ(FileRange(dir / "backing", first * 512, 600 * 512),
              std::string(reinterpret_cast<char*>(buffer), 600 * 512));
  }
}

TEST_F(VolumeIoTest, CreatedVolumeAddsItsStartOnBothPaths) {
  const uint64_t bytes = 2 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 1000);
  // For a created volume, sector numbers count from its start on the disk. Sector 5 is therefore
  // sector 2053 of the device, and both the direct and the aligned path have to add the 2048.
  record.created = 1;
  record.start = 2048;
  VolumeIo io(support, record);
  AlignedMemory memory(64 * 512);
  for (size_t shift : {0, 1}) {
    ASSERT_FALSE(io.OpInt(OP_READ, 5, memory.Bytes() + shift, 64));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.Bytes() + shift), 64 * 512),
              FileRange(dir / "backing", (2048 + 5) * 512, 64 * 512));
  }
}

// The device has 2048 sectors. A request for 16 from 2040 runs 8 past the end, and one at 2048
// lies wholly behind it.
TEST_F(VolumeIoTest, RequestsPastTheEndFail) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, bytes / 512);
  VolumeIo io(support, record);
  AlignedMemory memory(16 * 512);
  struct Case {
    uint64_t first;
    uint64_t count;
    // Picks the path and with it the expected text: 0 gives the direct message, 1 the one for
    // aligned copies.
    size_t shift;
    const char* message;
  } cases[] = {
      {2040, 16, 0, "Direct R/W operation has failed."},
      {2048, 1, 0, "Direct R/W operation has failed."},
      {2040, 16, 1, "Aligned R/W operation has failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Common::Error error = io.OpInt(OP_READ, c.first, memory.Bytes() + c.shift, c.count);
    EXPECT_EQ(error.Code(), LinuxEx::kVolumeIoFailed);
    EXPECT_EQ(error.Text(), WString(c.message, c.message + strlen(c.message)));
  }
  // The last-sector request is asked only for the device's last sector.
  EXPECT_EQ(canned.Count(kBlkGetLastSect), 0u);
}

TEST_F(VolumeIoTest, LastSectorRequestServesOnlyTheLastSector) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  // The record claims one sector more than the node has: the kernel refuses
  // that sector and the last-sector request answers it.
  canned.On(kBlkGetLastSect, [](int, void* argument) {
    // Has to match the layout of the argument that VolumeIo passes with this request. Block 0
    // means the last sector, so any other number is refused.
    struct Param {
      unsigned int block;
      size_t length;
      char* data;
    }* param = static_cast<Param*>(argument);
    if (param->block != 0) return -1;
    memset(param->data, 'L', param->length);
    return 0;
  });
  LinuxEx::DiskSupport support(MakeSetup());
  // 2049 sectors claimed where the node has 2048. Reading 8 from 2041 takes seven from the file,
  // and the eighth, sector 2048, from the canned request.
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, bytes / 512 + 1);
  VolumeIo io(support, record);
  AlignedMemory memory(16 * 512);
  for (size_t shift : {0, 5}) {
    unsigned char* buffer = memory.Bytes() + shift;
    ASSERT_FALSE(io.OpInt(OP_READ, 2041, buffer, 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7 * 512),
              FileRange(dir / "backing", 2041 * 512, 7 * 512));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 7 * 512, 512), std::string(512, 'L'));
  }
  // One request for each of the two buffer shifts, however many sectors the read had.
  EXPECT_EQ(canned.Count(kBlkGetLastSect), 2u);
  // Two sectors missing at the end: not the last sector alone, so it fails.
  record.size = bytes / 512 + 2;
  EXPECT_EQ(io.OpInt(OP_READ, 2042, memory.Bytes(), 8).Code(), LinuxEx::kVolumeIoFailed);
  // The count still stands at 2, so the failed read did not even ask.
  EXPECT_EQ(canned.Count(kBlkGetLastSect), 2u);
}

TEST_F(VolumeIoTest, LateNodeIsOpenedOnARetry) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  const std::string node = dir / "late";
  // udev makes the node during the second pause of the first open.
  sleeper.on_pause = [&](size_t n) {
    if (n == 2) symlink(loop.Path().c_str(), node.c_str());
  };
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record = RecordOf(node, loop.Major(), loop.Minor(), 512, bytes / 512);
  AlignedMemory memory(512);
  ASSERT_FALSE(VolumeIo(support, record).OpInt(OP_READ, 0, memory.Bytes(), 1));
  EXPECT_EQ(sleeper.pauses, (std::vector<uint32_t>{200, 200}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.Bytes()), 512),
            FileRange(dir / "backing", 0, 512));
}

TEST_F(VolumeIoTest, NodeThatNeverComesGivesTheOpenError) {
  LinuxEx::DiskSupport support(MakeSetup());
  // No file has this name, so every open fails. The numbers 7 and 201 must come back in the error
  // as token1 and token2.
  UnixVolID record = RecordOf(dir / "never", 7, 201, 512, 100);
  AlignedMemory memory(512);
  Common::Error error = VolumeIo(support, record).OpInt(OP_READ, 0, memory.Bytes(), 1);
  EXPECT_EQ(error.Code(), LinuxEx::kVolumeOpenFailed);
  ASSERT_NE(error.Record(), nullptr);
  EXPECT_EQ(error.Record()->NumberParam("token1"), 7u);
  EXPECT_EQ(error.Record()->NumberParam("token2"), 201u);
  EXPECT_STREQ(error.Record()->ParamNames(), "token1,token2,$module");
  // Five tries of the probing open 200 ms apart, then 1 s and 4 s before
  // the two plain opens with the remembered flags.
  EXPECT_EQ(sleeper.pauses, (std::vector<uint32_t>{200, 200, 200, 200, 200, 1000, 4000}));
}

TEST_F(VolumeIoTest, ManagedDeviceIsUnlockedOncePerRunOfWrites) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  // Only the descriptor's number matters here, as the requests sent to it are canned. The handler
  // checks that the unlock goes to the control descriptor and not to the disk.
  int control[2];
  ASSERT_EQ(pipe(control), 0);
  std::vector<std::pair<uint32_t, uint32_t>> unlocked;
  canned.On(LinuxEx::kHookUnlockDevice, [&](int fd, void* argument) {
    EXPECT_EQ(fd, control[0]);
    auto* device = static_cast<uint32_t*>(argument);
    unlocked.emplace_back(device[0], device[1]);
    return 0;
  });
  canned.On(LinuxEx::kHookAnnounceFd, [](int, void*) { return 0; });
  LinuxEx::DiskSupport support(MakeSetup());
  support.SetControlFd(control[0]);
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, bytes / 512);
  record.managed = 1;
  VolumeIo io(support, record);
  AlignedMemory memory(512);
  memset(memory.Bytes(), 1, 512);
  // The first write unlocks and the second relies on that. The read ends the run, so the third
  // write unlocks again, which makes two in all.
  const int operations[] = {OP_WRITE, OP_WRITE, OP_READ, OP_WRITE, 5};
  for (int op : operations) ASSERT_FALSE(io.OpInt(op, 7, memory.Bytes(), 1)) << op;
  EXPECT_EQ(unlocked.size(), 2u);
  EXPECT_EQ(unlocked[0], std::make_pair(loop.Major(), loop.Minor()));
  // The mark is kept in the record and has been dropped again by the last operation, so a further
  // write would have to unlock anew.
  EXPECT_FALSE(record.write_unlocked);
  close(control[0]);
  close(control[1]);
}

TEST_F(VolumeIoTest, PartitionTableRereadRetriesAndWaitsForTheNotifier) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  LinuxEx::NotifierSetup notifier_setup;
  // The notifier gets the same sleeper as the fixture, so its waiting steps land in the same list
  // as the pauses of the re-read.
  notifier_setup.sleeper = &sleeper;
  LinuxEx::DiskNotifier notifier(notifier_setup);
  LinuxEx::DiskSupportSetup setup = MakeSetup();
  setup.notifier = &notifier;
  {
    // Every re-read fails: three tries a second apart, a second more, then
    // the notifier's ten seconds in short steps.
    canned.Fail(kBlkRrPart, EBUSY);
    LinuxEx::DiskSupport support(setup);
    UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, bytes / 512);
    Common::Error error = VolumeIo(support, record).OpInt(OP_SYNC, 0, nullptr, 0);
    EXPECT_EQ(error.Code(), LinuxEx::kRereadFailed);
    EXPECT_EQ(error.Text(), WString(u"Failed to reread the partition table. The changes will "
                                    u"take effect only after the machine restart."));
    std::vector<uint32_t> expected = {1000, 1000, 1000, 1000};
    // A hundred steps of 100 ms make up the ten seconds, since no change message ever arrives.
    expected.insert(expected.end(), 100, 100);
    EXPECT_EQ(sleeper.pauses, expected);
    EXPECT_EQ(canned.Count(kBlkRrPart), 3u);
  }
  {
    // The second re-read works, and the change message of the disk ends the
    // wait at once when the notifier lets it through.
    sleeper.pauses.clear();
    int tries = 0;
    // The message is handed in during the successful re-read, before the wait begins, so no 100 ms
    // step is seen. What remains is one second after the failed try and the extra second.
    canned.On(kBlkRrPart, [&](int, void*) {
      if (++tries < 2) return -1;
      LinuxEx::hook_message changed;
      changed.code = LinuxEx::kHookVolumesChanged;
      changed.major = loop.Major();
      notifier.TranslateMessage(changed);
      return 0;
    });
    LinuxEx::DiskSupport support(setup);
    UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, bytes / 512);
    EXPECT_FALSE(VolumeIo(support, record).OpInt(OP_SYNC, 0, nullptr, 0));
    EXPECT_EQ(sleeper.pauses, (std::vector<uint32_t>{1000, 1000}));
  }
}

TEST_F(VolumeIoTest, OldKernelsFallBackToWholePages) {
  const uint64_t sectors = 1000;
  LoopDevice loop(dir / "backing", sectors * 512);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  // The record claims 1001 sectors; the last one only the kernel's
  // last-sector request reaches, and the first time it refuses.
  int asked = 0;
  canned.On(kBlkGetLastSect, [&](int, void* argument) {
    struct Param {
      unsigned int block;
      size_t length;
      char* data;
    }* param = static_cast<Param*>(argument);
    if (++asked == 1 || param->block != 0) return -1;
    memset(param->data, 'L', param->length);
    return 0;
  });
  LinuxEx::DiskSupportSetup setup = MakeSetup();
  // Makes the support object treat the system as an old kernel, so a record made by NewRecord
  // starts with the buffered routine.
  setup.kernel_release = "2.4.21";
  LinuxEx::DiskSupport support(setup);
  UnixVolID record = support.NewRecord(loop.Major(), loop.Minor());
  EXPECT_EQ(record.rw, kRoutineBuffered);
  record.device = loop.Path();
  record.sectorSize = 512;
  record.size = sectors + 1;
  VolumeIo io(support, record);
  AlignedMemory memory(64 * 512);
  // Direct fails on the last sector, the page path serves it and stays.
  ASSERT_FALSE(io.OpInt(OP_READ, 1000, memory.Bytes(), 1));
  // The fallback is stored in the record, so later requests start with the page path instead of
  // failing first.
  EXPECT_EQ(record.rw, kRoutinePageAligned);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.Bytes()), 512), std::string(512, 'L'));
  // One refused request from the first path and one served on the page path.
  EXPECT_EQ(asked, 2);
  // Sectors 5 to 24: a part of page 0, pages 1 and 2 whole, a part of page 3.
  for (size_t shift : {0, 1}) {
    unsigned char* buffer = memory.Bytes() + shift;
    ASSERT_FALSE(io.OpInt(OP_READ, 5, buffer, 20));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 20 * 512),
              FileRange(dir / "backing", 5 * 512, 20 * 512));
  }
  // 32 sectors are the four pages the write touches. Sectors 0 to 4 and 25 to 31 share pages with
  // the written ones and must come through unchanged.
  const std::string before = FileRange(dir / "backing", 0, 32 * 512);
  // 251 does not divide the sector size, so neighbouring sectors differ and data written one
  // sector off would be noticed.
  for (size_t i = 0; i < 20 * 512; ++i) memory.Bytes()[i] = static_cast<unsigned char>(i % 251);
  ASSERT_FALSE(io.OpInt(OP_WRITE, 5, memory.Bytes(), 20));
  io.ReleaseResources();
  TestSupport::Shell("sync");
  const std::string after = FileRange(dir / "backing", 0, 32 * 512);
  EXPECT_EQ(after.substr(0, 5 * 512), before.substr(0, 5 * 512));
  EXPECT_EQ(after.substr(5 * 512, 20 * 512),
            std::string(reinterpret_cast<char*>(memory.Bytes()), 20 * 512));
  EXPECT_EQ(after.substr(25 * 512), before.substr(25 * 512));
}

}  // namespace
