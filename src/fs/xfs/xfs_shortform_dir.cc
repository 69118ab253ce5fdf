// A directory kept inside its XFS inode (short form), read as the kernel
// reads it and checked as xfs_repair checks it: the header and every entry
// lie inside the inode's size, which lies inside the fork; each name is at
// least one byte without "/" or NUL; the entries' offsets rise by at least
// the room each entry would take in a directory block, and all of them with
// their leaf entries would fit one such block (else the directory would not
// be kept in the inode); the count of 8-byte inode numbers is what the
// header says. The parent must be a directory in use (the root is its own
// parent, and no other directory is), and each entry must name an inode in
// use other than the directory itself, of the file type the entry records.
#include <algorithm>
#include <string_view>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_fork_check.h"

namespace resizer::xfs {

namespace {

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptDirectory(place);
}

}  // namespace

void ForkCheck::CheckShortformDirectory(uint64_t number, Common::ByteSpan fork, uint64_t bytes) {
  if (bytes > fork.size() || bytes < 2) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformSize"));
  const Common::ByteSpan dir = fork.subspan(0, static_cast<size_t>(bytes));
  const uint8_t* p = dir.data();
  const uint32_t count = p[0], wideCount = p[1];
  const size_t inodeBytes = wideCount != 0 ? 8 : 4;
  const auto InodeAt = [&](size_t at) {
    return inodeBytes == 8 ? Common::LoadBe64(p + at) : uint64_t{Common::LoadBe32(p + at)};
  };
  if (bytes < 2 + inodeBytes) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformSize"));
  const uint64_t parent = InodeAt(2);
  const bool root = number == volume_.rootInode;
  if ((parent == number) != root) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformParent"));
  inodes_.Expect(parent, kFtDirectory, number);
  // The implicit "." and "..".
  inodes_.AddName(number);
  inodes_.AddName(parent);
  uint32_t wide = parent > kMaxShortInode ? 1 : 0;

  const bool fileTypes = volume_.fileTypes;
  // The data block's header and the entries "." and "..".
  uint64_t offset = (volume_.v5 ? 64 : 16) + 2 * DataEntryBytes(2, fileTypes);
  size_t at = 2 + inodeBytes;
  std::vector<std::string_view> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes - at < 3) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformEntry"));
    const uint32_t nameBytes = p[at];
    const uint64_t entryOffset = Common::LoadBe16(p + at + 1);
    const size_t entryBytes = 3 + nameBytes + (fileTypes ? 1 : 0) + inodeBytes;
    if (nameBytes == 0 || bytes - at < entryBytes)
      Corrupt(OV_PLACE("xfs::ForkCheck::ShortformEntry"));
    for (uint32_t k = 0; k < nameBytes; ++k) {
      if (p[at + 3 + k] == '/' || p[at + 3 + k] == 0)
        Corrupt(OV_PLACE("xfs::ForkCheck::ShortformName"));
    }
    names.emplace_back(reinterpret_cast<const char*>(p + at + 3), nameBytes);
    if (entryOffset < offset) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformOffset"));
    offset = entryOffset + DataEntryBytes(nameBytes, fileTypes);
    const uint8_t type = fileTypes ? p[at + 3 + nameBytes] : uint8_t{kFtUnknown};
    if (type >= kFtCount) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformFileType"));
    const uint64_t inode = InodeAt(at + entryBytes - inodeBytes);
    if (inode == number) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformSelf"));
    if (fileTypes) {
      inodes_.Expect(inode, static_cast<FileType>(type), number);
    } else if (inodes_.StateOf(inode) != InodeTable::State::kInUse) {
      Corrupt(OV_PLACE("xfs::ForkCheck::ShortformEntryInode"));
    }
    inodes_.AddName(inode);
    wide += inode > kMaxShortInode ? 1 : 0;
    at += entryBytes;
  }
  if (wide != wideCount || at != bytes) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformSize"));
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end())
    Corrupt(OV_PLACE("xfs::ForkCheck::ShortformDuplicateName"));
  // The leaf entries of every name with "." and "..", and the block's tail.
  const uint64_t blockBytes = uint64_t{BlockBytes()} << volume_.dirBlockLog;
  if (offset + (uint64_t{count} + 2) * 8 + 8 > blockBytes)
    Corrupt(OV_PLACE("xfs::ForkCheck::ShortformTooLarge"));
}

}  // namespace resizer::xfs
