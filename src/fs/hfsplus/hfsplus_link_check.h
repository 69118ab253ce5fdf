// The link counts of hard-linked files, held to what fsck.hfsplus checks.
//
// A file with several names keeps its data and attributes in an inode file,
// "iNode" and a number, in the private metadata folder ("\0\0\0\0HFS+
// Private Data" in the root); each name is a hard-link record (type 'hlnk',
// creator 'hfs+') whose BSD special field names the inode's number, and the
// inode's special field counts its links. fsck.hfsplus names every inode
// whose count is not the number of links naming it, an inode no link names,
// and a link that names no inode ("Incorrect number of file hard links"),
// and a regular file outside that folder whose count is above one ("File
// has incorrect number of links"). The catalog walk hands each folder and
// file record over; the check runs once all are seen.
//
// Folder hard links (inode folders "dir_" and a number, link records of
// type 'fdrp') and the link chains that Mac OS X keeps between the links of
// one inode are not counted here: the Linux driver writes neither.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

class HardLinkCounts {
 public:
  // A folder record: `name` is its key's `units` big-endian UTF-16 units.
  void Folder(uint32_t parent, const uint8_t* name, uint32_t units, uint32_t id);
  // A file record, `data` its whole record (at least a file record long).
  void File(uint32_t parent, const uint8_t* name, uint32_t units, Common::ByteSpan data);
  // Null when every count holds; else the damage.
  const Damage* Check();

 private:
  struct Inode {
    uint32_t parent = 0;
    uint32_t number = 0;
    uint32_t linkCount = 0;
  };
  uint32_t privateFolder_ = 0;     // 0 while not seen
  std::vector<uint32_t> links_;    // the inode number each hard link names
  std::vector<Inode> inodes_;      // files named "iNode" and a number, in any folder
  std::vector<uint32_t> overOne_;  // parents of regular files counting more than one link
};

}  // namespace resizer::hfsplus
