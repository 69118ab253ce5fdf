// The link counts and link chains of hard-linked files and folders, held to
// what fsck.hfsplus checks.
//
// A file with several names keeps its data and attributes in an inode file,
// "iNode" and a number, in the private metadata folder ("\0\0\0\0HFS+
// Private Data" in the root); each name is a hard-link record (type 'hlnk',
// creator 'hfs+') whose BSD special field names the inode's number, and the
// inode's special field counts its links. fsck.hfsplus names every inode
// whose count is not the number of links naming it, an inode no link names,
// and a link that names no inode ("Incorrect number of file hard links"),
// and a regular file outside that folder whose count is above one ("File
// has incorrect number of links").
//
// Mac OS X also chains the links of one inode: the inode, flagged as having
// a link chain, names its first link, and each link, flagged so too, names
// the previous and next link in its BSD owner and group fields. fsck.hfsplus
// follows each chain from the inode and names any break: a link that is not
// a link record, lacks the flag, names another inode or the wrong previous
// link, or comes twice; a chain whose length is not the inode's count; a
// chained link in no chain of the inode it names. A file inode names its
// first link in its record's first reserved word; one without the flag, as
// the Linux driver writes it, names none and is counted as above, and so is
// a link without the flag (whose owner and group must then be zero).
//
// Folder hard links (Time Machine keeps its snapshots so) are always
// chained: each folder in the private folder ".HFS+ Private Directory
// Data\r" of the root is an inode, named "dir_" and its folder ID, whose
// special field counts its links (at least one) and whose first link is
// the inline attribute "com.apple.system.hfs.firstlink" (the link's ID in
// decimal digits, ended by a NUL); each link is a chained file record of
// type 'fdrp' or creator 'MACS', outside the private folders, marked
// immutable, each folder above it up to the root flagged as holding a
// folder link; the private folder is immutable and sticky ("Incorrect
// number of directory hard links", "Incorrect owner flags for directory
// hard link", "Incorrect permissions for private directory").
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

class HardLinkCounts {
 public:
  // A hard-link record.
  struct Link {
    uint32_t id = 0;
    uint32_t inode = 0;  // the inode's number it names
    bool chained = false;
    uint32_t previous = 0, next = 0;
    uint32_t parent = 0;
    bool immutable = false;
    bool operator<(const Link& o) const { return id < o.id; }
  };
  // A folder record: `name` is its key's `units` big-endian UTF-16 units,
  // `data` its whole record (at least a folder record long).
  void Folder(uint32_t parent, const uint8_t* name, uint32_t units, Common::ByteSpan data);
  // A file record, `data` its whole record (at least a file record long).
  void File(uint32_t parent, const uint8_t* name, uint32_t units, Common::ByteSpan data);
  // A folder inode's first-link attribute: the ID fsck.hfsplus reads from
  // it, 0 where it reads none (not inline, not digits ended by a NUL).
  void FirstLink(uint32_t folder, uint32_t link);
  // Null when every count and chain holds; else the damage.
  const Damage* Check();

 private:
  // An inode: a file named "iNode" and a number (`number` that number), or
  // a folder (`number` its ID).
  struct Inode {
    uint32_t parent = 0;
    uint32_t number = 0;
    uint32_t linkCount = 0;
    bool chained = false;
    uint32_t firstLink = 0;  // a file inode's; a folder's is an attribute
  };
  // A folder, in any folder: the private folders are known at the end.
  struct FolderRecord {
    Inode inode;
    bool namedForId = false;  // named "dir_" and its own ID
    bool holdsFolderLink = false;
    uint8_t ownerFlags = 0;
    uint16_t mode = 0;
    bool operator<(const FolderRecord& o) const { return inode.number < o.inode.number; }
  };
  const Damage* CheckFileLinks();
  const Damage* CheckFolderLinks();
  // Whether every folder above a folder link, from `parent` up to the root,
  // says it holds one.
  bool AncestorsMarked(uint32_t parent) const;
  uint32_t privateFolder_ = 0;                             // 0 while not seen
  uint32_t folderLinkFolder_ = 0;                          // 0 while not seen
  std::vector<Link> folderLinks_;                          // every folder hard link
  std::vector<FolderRecord> folders_;                      // every folder
  std::vector<std::pair<uint32_t, uint32_t>> firstLinks_;  // (folder, first link)
  std::vector<Link> links_;                                // every file hard link
  std::vector<Inode> inodes_;      // files named "iNode" and a number, in any folder
  std::vector<uint32_t> overOne_;  // parents of regular files counting more than one link
};

}  // namespace resizer::hfsplus
