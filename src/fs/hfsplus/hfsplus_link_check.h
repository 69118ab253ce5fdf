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
// Folder hard links are counted the same way, as fsck.hfsplus counts them
// ("Incorrect number of directory hard links"): each folder in the private
// folder ".HFS+ Private Directory Data\r" of the root is an inode, named
// "dir_" and its folder ID, whose special field counts the links (at least
// one) naming it; each link is a file record of type 'fdrp' and creator
// 'MACS' whose special field names the inode's folder ID.
//
// Mac OS X also chains the links of one inode file: the inode, flagged as
// having a link chain, names its first link (its record's first reserved
// word), and each link, flagged so too, names the previous and next link in
// its BSD owner and group fields. fsck.hfsplus follows each chain from the
// inode and names any break ("Incorrect number of file hard links"): a link
// that is not a hard-link record, lacks the flag, names another inode or
// the wrong previous link, or comes twice; a chain whose length is not the
// inode's count; a link in no chain of the inode it names, or one with
// owner or group set but no flag. An inode without the flag, as the Linux
// driver writes it, names no first link and is counted as above. (The
// chains of folder links, whose first link is an attribute of the inode
// folder, are not followed.)
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

class HardLinkCounts {
 public:
  // A folder record: `name` is its key's `units` big-endian UTF-16 units,
  // `data` its whole record (at least a folder record long).
  void Folder(uint32_t parent, const uint8_t* name, uint32_t units, Common::ByteSpan data);
  // A file record, `data` its whole record (at least a file record long).
  void File(uint32_t parent, const uint8_t* name, uint32_t units, Common::ByteSpan data);
  // Null when every count holds; else the damage.
  const Damage* Check();

 private:
  struct Inode {
    uint32_t parent = 0;
    uint32_t number = 0;
    uint32_t linkCount = 0;
    bool chained = false;
    uint32_t firstLink = 0;
  };
  // A file hard-link record.
  struct Link {
    uint32_t id = 0;
    uint32_t inode = 0;  // the number of the inode file it names
    bool chained = false;
    uint32_t previous = 0, next = 0;
    bool operator<(const Link& o) const { return id < o.id; }
  };
  const Damage* CheckFileLinks();
  // Follows `inode`'s chain, adding each (inode number, link ID) to
  // `pairs`; false where fsck.hfsplus names a break.
  bool FollowChain(const Inode& inode, std::vector<uint64_t>* pairs) const;
  // A folder in any folder: the private folder's inodes are known at the end.
  struct FolderInode {
    uint32_t parent = 0;
    uint32_t id = 0;
    uint32_t linkCount = 0;
    bool namedForId = false;  // named "dir_" and its own ID
  };
  const Damage* CheckFolderLinks();
  uint32_t privateFolder_ = 0;             // 0 while not seen
  uint32_t folderLinkFolder_ = 0;          // 0 while not seen
  std::vector<uint32_t> folderLinks_;      // the inode each folder hard link names
  std::vector<FolderInode> folderInodes_;  // folders whose parent may be that folder
  std::vector<Link> links_;                // every file hard link
  std::vector<Inode> inodes_;              // files named "iNode" and a number, in any folder
  std::vector<uint32_t> overOne_;          // parents of regular files counting more than one link
};

}  // namespace resizer::hfsplus
