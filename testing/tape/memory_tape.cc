// The in-memory tape drive.
#include "memory_tape.h"

#include <sys/mtio.h>

#include <cerrno>
#include <cstring>

namespace TapeTesting {

namespace {
// Plays a tape drive in memory: each tape is a list of records, and open, close, ioctl, read and
// write answer with a result or with -1 and errno. A descriptor leads through its handle to a path
// and from there to the drive, so descriptors on one path share position, block size and
// end-of-data state, which outlast a close. Writing data or file marks first cuts off the records
// past the position. Room is worked out from the records left after that cut.
int Fail(int number) {
  errno = number;
  return -1;
}
}  // namespace

// File marks are pushed with empty data, so they take no capacity.
uint64_t Tape::UsedBytes() const {
  uint64_t used = 0;
  for (const Record& r : records) used += r.data.size();
  return used;
}

std::string Tape::Dump() const {
  std::string out;
  for (const Record& r : records) {
    if (r.fileMark) {
      out.push_back('F');
      continue;
    }
    out.push_back('D');
    const uint32_t n = static_cast<uint32_t>(r.data.size());
    // Low byte first whatever the host's byte order: a length of 65536 becomes the bytes 0, 0, 1,
    // 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
    out.append(r.data.begin(), r.data.end());
  }
  return out;
}

// A path added twice starts over: its tape is dropped and its state reset.
void MemoryTapeDrives::AddDrive(const std::string& path) {
  drives_[path] = Drive{};
}

// A block size set for the earlier tape does not carry over: the drive is back at the first record
// with variable blocks.
void MemoryTapeDrives::Insert(const std::string& path, std::shared_ptr<Tape> tape) {
  Drive& drive = drives_[path];
  drive.tape = std::move(tape);
  drive.position = 0;
  drive.blockSize = 0;
}

std::shared_ptr<Tape> MemoryTapeDrives::TapeIn(const std::string& path) const {
  auto it = drives_.find(path);
  return it == drives_.end() ? nullptr : it->second.tape;
}

// The lookup with at() cannot throw: Open makes handles only for paths in drives_, and no drive is
// erased. Map nodes stay in place, so the pointer holds when drives are added.
MemoryTapeDrives::Drive* MemoryTapeDrives::DriveOf(int fd) {
  auto handle = handles_.find(fd);
  if (handle == handles_.end()) return nullptr;
  return &drives_.at(handle->second.path);
}

int MemoryTapeDrives::Open(const char* path, int flags) {
  auto it = drives_.find(path);
  if (it == drives_.end()) return Fail(ENOENT);
  if (it->second.tape == nullptr) return Fail(ENOMEDIUM);
  // Numbers are not used again, so a closed descriptor gives EBADF and never reaches a later
  // handle.
  handles_[nextFd_] = Handle{path};
  return nextFd_++;
}

int MemoryTapeDrives::Close(int fd) {
  return handles_.erase(fd) == 1 ? 0 : Fail(EBADF);
}

int MemoryTapeDrives::Operation(Drive& drive, short op, int count) {
  drive.readEndOfData = false;
  Tape& tape = *drive.tape;
  auto& records = tape.records;
  switch (op) {
    case MTSETDRVBUFFER:
    case MTCOMPRESSION:
    case MTMKPART:
      return 0;
    case MTSETPART:
      if (faults.setPartitionErrno != 0) return Fail(faults.setPartitionErrno);
      return count == 0 ? 0 : Fail(EINVAL);
    case MTREW:
      drive.position = 0;
      return 0;
    case MTSETBLK:
      if (count < 0 || (faults.largestFixedBlock != 0 &&
                        static_cast<uint32_t>(count) > faults.largestFixedBlock))
        return Fail(EINVAL);
      drive.blockSize = static_cast<uint32_t>(count);
      return 0;
    case MTSEEK:
      // The index just past the last record is allowed, as a write there appends: with 3 records,
      // 3 is taken and 4 fails.
      if (count < 0 || static_cast<size_t>(count) > records.size()) return Fail(EIO);
      drive.position = static_cast<size_t>(count);
      return 0;
    case MTEOM:
      drive.position = records.size();
      return 0;
    case MTFSF:
      // Stops just after the last mark counted: over data, data, mark, data from 0, a count of 1
      // ends at 3.
      for (int left = count; left > 0; ++drive.position) {
        if (drive.position >= records.size()) return Fail(EIO);
        if (records[drive.position].fileMark) --left;
      }
      return 0;
    case MTBSF:
      // Stops on the mark itself, so the next read meets it: over data, data, mark, data from 4, a
      // count of 1 ends at 2.
      for (int left = count; left > 0;) {
        if (drive.position == 0) return Fail(EIO);
        if (records[--drive.position].fileMark) --left;
      }
      return 0;
    case MTWEOF:
      // The cut comes before the check for room, so marks can go over the earlier part of a full
      // tape.
      records.resize(drive.position);
      if (tape.UsedBytes() >= tape.capacity) return Fail(ENOSPC);
      for (int i = 0; i < count; ++i) records.push_back(Tape::Record{true, {}});
      drive.position = records.size();
      return 0;
    case MTOFFL:
      // Open descriptors stay valid but get ENOMEDIUM from now on; the tape lives on where a test
      // still holds it.
      drive.tape.reset();
      return 0;
    default:
      return Fail(EINVAL);
  }
}

int MemoryTapeDrives::Ioctl(int fd, unsigned long request, void* argument) {
  Drive* drive = DriveOf(fd);
  if (drive == nullptr) return Fail(EBADF);
  if (drive->tape == nullptr) return Fail(ENOMEDIUM);
  if (request == MTIOCTOP) {
    const mtop* op = static_cast<const mtop*>(argument);
    return Operation(*drive, op->mt_op, op->mt_count);
  }
  if (request == MTIOCGET) {
    mtget* status = static_cast<mtget*>(argument);
    std::memset(status, 0, sizeof *status);
    status->mt_dsreg = static_cast<long>(drive->blockSize & backupmedia::mtio::kBlockSizeMask);
    uint32_t bits = GMT_ONLINE(~0u);
    if (drive->readEndOfData) bits |= backupmedia::mtio::kStatusEndOfData;
    if (drive->position >= drive->tape->records.size() &&
        drive->tape->UsedBytes() >= drive->tape->capacity)
      bits |= backupmedia::mtio::kStatusEndOfTape;
    status->mt_gstat = static_cast<long>(bits);
    return 0;
  }
  if (request == MTIOCPOS) {
    static_cast<mtpos*>(argument)->mt_blkno = static_cast<long>(drive->position);
    return 0;
  }
  return Fail(ENOTTY);
}

ssize_t MemoryTapeDrives::Read(int fd, void* buffer, size_t size) {
  Drive* drive = DriveOf(fd);
  if (drive == nullptr) return Fail(EBADF);
  if (drive->tape == nullptr) return Fail(ENOMEDIUM);
  // The count rises first, so the first call is number 1 and a fault of 0 matches none.
  if (++reads == faults.readEio || faults.everyReadEio) return Fail(EIO);
  auto& records = drive->tape->records;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  drive->readEndOfData = drive->position >= records.size();
  if (drive->blockSize == 0) {
    if (drive->position >= records.size()) return 0;
    const Tape::Record& r = records[drive->position];
    // Steps on before looking at the record, so a file mark, and a block too large for the buffer,
    // are both passed by this read.
    ++drive->position;
    if (r.fileMark) return 0;
    if (r.data.size() > size) return Fail(ENOMEM);  // the block does not fit
    std::memcpy(out, r.data.data(), r.data.size());
    return static_cast<ssize_t>(r.data.size());
  }
  if (size % drive->blockSize != 0) return Fail(EINVAL);
  size_t done = 0;
  while (done < size && drive->position < records.size()) {
    const Tape::Record& r = records[drive->position];
    if (r.fileMark) {
      // A mark met first is passed and gives 0; one met after data ends the read short and stays
      // for the next. With 512-byte blocks, a 2048-byte read over data, data, mark returns 1024,
      // and the next returns 0.
      if (done == 0) ++drive->position;
      break;
    }
    if (r.data.size() != drive->blockSize) return Fail(EIO);  // a block of another size
    std::memcpy(out + done, r.data.data(), r.data.size());
    done += r.data.size();
    ++drive->position;
  }
  return static_cast<ssize_t>(done);
}

ssize_t MemoryTapeDrives::Write(int fd, const void* data, size_t size) {
  Drive* drive = DriveOf(fd);
  if (drive == nullptr) return Fail(EBADF);
  if (drive->tape == nullptr) return Fail(ENOMEDIUM);
  if (++writes == faults.writeEio) return Fail(EIO);
  Tape& tape = *drive->tape;
  drive->readEndOfData = false;
  tape.records.resize(drive->position);
  // The min keeps the unsigned subtraction from wrapping where the tape holds more than its
  // capacity.
  const uint64_t room = tape.capacity - std::min(tape.capacity, tape.UsedBytes());
  const uint8_t* in = static_cast<const uint8_t*>(data);
  if (drive->blockSize == 0) {
    if (size > room) return Fail(ENOSPC);
    tape.records.push_back(Tape::Record{false, std::vector<uint8_t>(in, in + size)});
    drive->position = tape.records.size();
    return static_cast<ssize_t>(size);
  }
  const size_t block = drive->blockSize;
  if (size % block != 0) return Fail(EINVAL);
  // Whole blocks only: with 2500 bytes of room and 1000-byte blocks, a write of 4000 stores 2
  // blocks and returns 2000; the next finds room for none and gets ENOSPC.
  const size_t fit = std::min<uint64_t>(size / block, room / block);
  if (fit == 0 && size != 0) return Fail(ENOSPC);
  for (size_t i = 0; i < fit; ++i)
    tape.records.push_back(
        Tape::Record{false, std::vector<uint8_t>(in + i * block, in + (i + 1) * block)});
  drive->position = tape.records.size();
  return static_cast<ssize_t>(fit * block);
}

}  // namespace TapeTesting
