// The tape drive over the tape driver's requests, run against the in-memory
// tape: opening without a medium, file marks against the end of data, the
// end of the tape while writing, finding a tape's block size, block limits,
// unloading, reopening on another node, and the forwarding drive.
#include "media/tape_drive.h"

#include <gtest/gtest.h>
#include <sys/mtio.h>

#include <cerrno>

#include "file/file_error.h"
#include "memory_tape.h"

namespace backupmedia {
namespace {

using TapeTesting::MemoryTapeDrives;
using TapeTesting::Tape;

MediaDeviceInfo DriveRecord(const std::string& node) {
  MediaDeviceInfo r;
  r.kind = 135;
  r.devicePath = node;
  return r;
}

uint64_t PosixCause(const Common::Error& e) {
  for (const Common::ErrorRecord* r = e.Record(); r != nullptr; r = r->cause)
    if (r->code == Common::kErrPosix) return r->NumberParam("code");
  return 0;
}

class TapeDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives.AddDrive("/dev/nst0");
    tape = std::make_shared<Tape>();
    tape->capacity = 4096;
    drives.Insert("/dev/nst0", tape);
    drive = CreateTapeDrive(DriveRecord("/dev/nst0"), true, drives);
  }
  void Put(std::initializer_list<Tape::Record> records) { tape->records = records; }
  uint32_t DriverBlockSize() {
    // What the drive asked of the driver, read back through a second handle.
    int fd = drives.Open("/dev/nst0", 0);
    mtget status{};
    drives.Ioctl(fd, MTIOCGET, &status);
    drives.Close(fd);
    return static_cast<uint32_t>(status.mt_dsreg);
  }

  MemoryTapeDrives drives;
  std::shared_ptr<Tape> tape;
  std::unique_ptr<TapeDrive> drive;
};

TEST_F(TapeDriveTest, OpeningWithoutAMediumOrNode) {
  drives.Insert("/dev/nst0", nullptr);
  drive->Open();
  Common::Error e = drive->TakeError();
  EXPECT_EQ(e.Code(), kFileDriveNotReady);
  EXPECT_EQ(PosixCause(e), static_cast<uint64_t>(ENOMEDIUM));
  // Still closed: every request stores the open error.
  drive->Rewind();
  EXPECT_EQ(drive->TakeError().Code(), kFileOpenError);
  EXPECT_EQ(drive->GetPosition(), 0xFFFFFFFFu);
  EXPECT_EQ(drive->TakeError().Code(), kFileOpenError);

  auto missing = CreateTapeDrive(DriveRecord("/dev/nst7"), true, drives);
  missing->Open();
  e = missing->TakeError();
  EXPECT_EQ(e.Code(), kFileOpenError);
  EXPECT_EQ(PosixCause(e), static_cast<uint64_t>(ENOENT));
}

TEST_F(TapeDriveTest, FileMarkEndOfDataAndStickyErrors) {
  Put({{false, {1, 2, 3}}, {true, {}}});
  drive->Open();
  drive->SetBlockSize(0);
  uint8_t buffer[16];
  bool mark = true;
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 3u);
  EXPECT_FALSE(mark);
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 0u);
  EXPECT_TRUE(mark);
  EXPECT_FALSE(drive->InError());
  EXPECT_EQ(drive->GetPosition(), 2u);
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 0u);
  EXPECT_FALSE(mark);
  EXPECT_EQ(drive->error.Code(), kFileEndOfFile);
  // While the error is held nothing happens.
  EXPECT_EQ(drive->GetPosition(), 0xFFFFFFFFu);
  drive->Rewind();
  EXPECT_EQ(drive->TakeError().Code(), kFileEndOfFile);
  EXPECT_EQ(drive->GetPosition(), 2u);
  // A read the driver refuses is a read error with its cause.
  drives.faults.readEio = drives.reads + 1;
  drive->Rewind();
  drive->Read(buffer, sizeof buffer, mark);
  Common::Error e = drive->TakeError();
  EXPECT_EQ(e.Code(), kFileReadError);
  EXPECT_EQ(PosixCause(e), static_cast<uint64_t>(EIO));
}

TEST_F(TapeDriveTest, EndOfTapeWhileWriting) {
  drive->Open();
  drive->SetBlockSize(1024);
  std::vector<uint8_t> data(3 * 1024, 7);
  EXPECT_EQ(drive->Write(data.data(), 3 * 1024), 3 * 1024u);
  EXPECT_FALSE(drive->InError());
  // One block of room left: the count says what reached the tape.
  EXPECT_EQ(drive->Write(data.data(), 3 * 1024), 1024u);
  Common::Error e = drive->TakeError();
  EXPECT_EQ(e.Code(), kFileDiskFull);
  // ENOSPC: the disk is full with nothing written and no cause.
  EXPECT_EQ(drive->Write(data.data(), 1024), 0u);
  e = drive->TakeError();
  EXPECT_EQ(e.Code(), kFileDiskFull);
  EXPECT_EQ(PosixCause(e), 0u);
  // So is a file mark on the full tape.
  drive->WriteFileMarks(1);
  EXPECT_EQ(drive->TakeError().Code(), kFileDiskFull);
  // Another failed write is a write error with its cause.
  drives.faults.writeEio = drives.writes + 1;
  drive->Rewind();
  drive->Write(data.data(), 1024);
  e = drive->TakeError();
  EXPECT_EQ(e.Code(), kFileWriteError);
  EXPECT_EQ(PosixCause(e), static_cast<uint64_t>(EIO));
}

TEST_F(TapeDriveTest, ReadFirstBlockFindsTheBlockSize) {
  std::vector<uint8_t> buffer(0x100000);
  bool mark = false;
  drive->Open();
  // A blank tape: nothing and the end of the data.
  EXPECT_EQ(drive->ReadFirstBlock(buffer.data(), 0x100000, mark), 0u);
  EXPECT_EQ(drive->TakeError().Code(), kFileEndOfFile);
  // A tape of 32 KiB blocks read with a 1 MiB buffer.
  tape->capacity = 1 << 20;
  Put({{false, std::vector<uint8_t>(0x8000, 1)}, {false, std::vector<uint8_t>(0x8000, 2)}});
  EXPECT_EQ(drive->ReadFirstBlock(buffer.data(), 0x100000, mark), 0x8000u);
  EXPECT_FALSE(drive->InError());
  EXPECT_EQ(DriverBlockSize(), 0x8000u);
  // A tape starting with a file mark: variable blocks stay.
  Put({{true, {}}});
  EXPECT_EQ(drive->ReadFirstBlock(buffer.data(), 0x100000, mark), 0u);
  EXPECT_TRUE(mark);
  EXPECT_FALSE(drive->InError());
  EXPECT_EQ(DriverBlockSize(), 0u);
  // Nothing readable in any mode: the last error stays.
  Put({{false, std::vector<uint8_t>(0x8000, 1)}});
  drives.faults.everyReadEio = true;
  EXPECT_EQ(drive->ReadFirstBlock(buffer.data(), 0x100000, mark), 0u);
  EXPECT_EQ(drive->TakeError().Code(), kFileReadError);
  // A partition the drive refuses is a positioning error.
  drives.faults.everyReadEio = false;
  drives.faults.setPartitionErrno = EIO;
  drive->ReadFirstBlock(buffer.data(), 0x100000, mark);
  EXPECT_EQ(drive->TakeError().Code(), kFileSeekError);
}

TEST_F(TapeDriveTest, BlockLimitsFollowTheDriverBlockSize) {
  struct Case {
    uint32_t set;
    uint32_t preferred;
  } cases[] = {{0, 0x10000}, {512, 0x10000}, {0x40000, 0x40000}, {0x200000, 0x100000}};
  drive->Open();
  for (const Case& c : cases) {
    drive->SetBlockSize(c.set);
    uint32_t smallest = 0, largest = 0, preferred = 0;
    drive->GetBlockLimits(smallest, largest, preferred);
    EXPECT_EQ(smallest, 32u);
    EXPECT_EQ(largest, 0x100000u);
    EXPECT_EQ(preferred, c.preferred) << c.set;
  }
}

TEST_F(TapeDriveTest, EjectAndReopenOnAnotherNode) {
  drive->Eject();
  EXPECT_EQ(drive->TakeError().Code(), kFileOpenError);
  drive->Open();
  drive->Eject();
  EXPECT_FALSE(drive->InError());
  EXPECT_EQ(drives.TapeIn("/dev/nst0"), nullptr);
  // An unload the drive refuses (no medium any more) is no error either.
  drive->Eject();
  EXPECT_FALSE(drive->InError());

  drives.AddDrive("/dev/nst1");
  auto other = std::make_shared<Tape>();
  other->capacity = 4096;
  drives.Insert("/dev/nst1", other);
  TapeDeviceRecordRequest reopen;
  reopen.code = IoctlCode::ROTD;
  drive->IOCTL(&reopen);  // null: nothing changes
  EXPECT_FALSE(drive->InError());
  const MediaDeviceInfo next = DriveRecord("/dev/nst1");
  reopen.record = &next;
  drive->IOCTL(&reopen);
  EXPECT_FALSE(drive->InError());
  uint8_t byte = 9;
  drive->SetBlockSize(0);
  EXPECT_EQ(drive->Write(&byte, 1), 1u);
  EXPECT_EQ(other->records.size(), 1u);

  // The record is handed out even while an error is held.
  drive->SetFileError(kFileReadError, OV_PLACE("test"));
  TapeDeviceRecordRequest record;
  record.code = IoctlCode::GTRI;
  drive->IOCTL(&record);
  ASSERT_NE(record.record, nullptr);
  EXPECT_EQ(record.record->devicePath, "/dev/nst1");
}

TEST_F(TapeDriveTest, DelegateTakesTheWrappedError) {
  std::shared_ptr<TapeDrive> shared = std::move(drive);
  shared->SetFileError(kFileReadError, OV_PLACE("test"));
  TapeDriveDelegate delegate(shared);
  EXPECT_EQ(delegate.TakeError().Code(), kFileReadError);
  EXPECT_FALSE(shared->InError());
  delegate.Rewind();  // closed: the wrapped drive's error moves over
  EXPECT_EQ(delegate.error.Code(), kFileOpenError);
  EXPECT_FALSE(shared->InError());
  EXPECT_EQ(delegate.GetPosition(), 0xFFFFFFFFu);
  delegate.TakeError();
  delegate.Open();
  uint8_t byte = 1;
  delegate.SetBlockSize(0);
  EXPECT_EQ(delegate.Write(&byte, 1), 1u);
  EXPECT_EQ(delegate.GetPosition(), 1u);
  EXPECT_FALSE(delegate.InError());
  IoctlRequest unknown;
  unknown.code = IoctlCode::NCDR;
  delegate.IOCTL(&unknown);
  EXPECT_EQ(delegate.TakeError().Code(), kFileNotSupported);
}

}  // namespace
}  // namespace backupmedia
