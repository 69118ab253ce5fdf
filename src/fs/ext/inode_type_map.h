// The file type of every inode as its directory entries and its own record
// state it, four bits an inode.
//
// The check walks inode tables and directory blocks in one forward pass,
// so an entry is often read before the inode it names: its file type is
// kept as the expectation, and the inode's mode is compared with it when
// the inode's turn comes (or the other way round). Two entries naming one
// inode must agree as well.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {

class InodeTypeMap {
 public:
  // `inodes` inodes, nothing known; Init(0) releases the memory.
  void Init(uint64_t inodes);
  bool Empty() const { return nibbles_.empty(); }
  // A directory entry names inode `index` with `type` (1-7); false when it
  // disagrees with what is known of the inode.
  bool Expect(uint64_t index, uint8_t type);
  // Inode `index` has file type `type` (0 when its mode has none); false
  // when an entry read earlier named it with another type.
  bool Record(uint64_t index, uint8_t type);

 private:
  uint8_t Get(uint64_t index) const;
  void Set(uint64_t index, uint8_t value);
  std::vector<uint8_t> nibbles_;
  uint64_t count_ = 0;
};

// The directory-entry file type of an inode mode (1 regular, 2 directory,
// 3 character device, 4 block device, 5 FIFO, 6 socket, 7 symbolic link),
// 0 for any other mode.
uint8_t EntryTypeOfMode(uint32_t mode);

}  // namespace resizer
