// Hard-link counts of the catalog (hfsplus_link_check.h).
#include "fs/hfsplus/hfsplus_link_check.h"

#include <algorithm>
#include <cstdio>

#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {
namespace {

// Folder and file records: the flags, a file's first reserved word (an
// inode file's first link), the ID, the BSD owner and group (a chained
// link's previous and next link), mode and special field (an inode's link
// count, a hard link's inode number or folder ID), then the Finder type and
// creator.
constexpr uint32_t kRecordFlags = 2;
constexpr uint32_t kFileFirstLink = 4;
constexpr uint32_t kRecordId = 8;
constexpr uint32_t kFileOwner = 32;
constexpr uint32_t kFileGroup = 36;
constexpr uint32_t kFileMode = 42;
constexpr uint32_t kFileSpecial = 44;
constexpr uint32_t kFileType = 48;
constexpr uint64_t kHardLinkTypeCreator = 0x686C6E6B6866732Bull;    // 'hlnk' 'hfs+'
constexpr uint64_t kFolderLinkTypeCreator = 0x666472704D414353ull;  // 'fdrp' 'MACS'
constexpr uint16_t kRegularFile = 0x8000;
constexpr uint16_t kHasLinkChain = 0x0020;

// Whether `units` UTF-16 units at `name` spell the ASCII text `text`.
bool Spells(const uint8_t* name, uint32_t units, const char* text, uint32_t length) {
  if (units != length) return false;
  for (uint32_t i = 0; i < units; ++i)
    if (Common::LoadBe16(name + 2 * i) != static_cast<uint8_t>(text[i])) return false;
  return true;
}

// The number of an inode file's name ("iNode" and decimal digits); false
// for any other name.
bool InodeNumber(const uint8_t* name, uint32_t units, uint32_t* number) {
  constexpr uint32_t kPrefix = 5;
  if (units <= kPrefix || units > kPrefix + 10 || !Spells(name, kPrefix, "iNode", kPrefix))
    return false;
  uint64_t value = 0;
  for (uint32_t i = kPrefix; i < units; ++i) {
    const uint16_t u = Common::LoadBe16(name + 2 * i);
    if (u < '0' || u > '9') return false;
    value = value * 10 + (u - '0');
  }
  if (value > 0xFFFFFFFFu) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

// Whether `units` UTF-16 units at `name` spell "dir_" and the decimal `id`.
bool NamedForId(const uint8_t* name, uint32_t units, uint32_t id) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, "dir_%u", id);
  return length > 0 && Spells(name, units, text, static_cast<uint32_t>(length));
}

}  // namespace

void HardLinkCounts::Folder(uint32_t parent, const uint8_t* name, uint32_t units,
                            Common::ByteSpan data) {
  static constexpr char kPrivate[] = "\0\0\0\0HFS+ Private Data";
  static constexpr char kFolderLinks[] = ".HFS+ Private Directory Data\r";
  const uint32_t id = Common::LoadBe32(data.data() + kRecordId);
  if (parent == kRootFolderId && Spells(name, units, kPrivate, sizeof kPrivate - 1))
    privateFolder_ = id;
  if (parent == kRootFolderId && Spells(name, units, kFolderLinks, sizeof kFolderLinks - 1))
    folderLinkFolder_ = id;
  folderInodes_.push_back(
      {parent, id, Common::LoadBe32(data.data() + kFileSpecial), NamedForId(name, units, id)});
}

void HardLinkCounts::File(uint32_t parent, const uint8_t* name, uint32_t units,
                          Common::ByteSpan data) {
  const uint8_t* d = data.data();
  const uint32_t special = Common::LoadBe32(d + kFileSpecial);
  const uint64_t typeCreator = Common::LoadBe64(d + kFileType);
  const bool chained = (Common::LoadBe16(d + kRecordFlags) & kHasLinkChain) != 0;
  if (typeCreator == kHardLinkTypeCreator) {
    links_.push_back({Common::LoadBe32(d + kRecordId), special, chained,
                      Common::LoadBe32(d + kFileOwner), Common::LoadBe32(d + kFileGroup)});
    return;
  }
  uint32_t number = 0;
  if (InodeNumber(name, units, &number))
    inodes_.push_back({parent, number, special, chained, Common::LoadBe32(d + kFileFirstLink)});
  // A folder hard link's record keeps its inode folder's ID there.
  if (typeCreator == kFolderLinkTypeCreator) {
    folderLinks_.push_back(special);
    return;
  }
  if ((Common::LoadBe16(data.data() + kFileMode) & 0xF000) == kRegularFile && special > 1)
    overOne_.push_back(parent);
}

const Damage* HardLinkCounts::Check() {
  // An inode file in the private folder counts its links; any other
  // regular file has one.
  for (const uint32_t parent : overOne_)
    if (privateFolder_ == 0 || parent != privateFolder_) return &kBadFileLinkCount;
  if (const Damage* e = CheckFileLinks()) return e;
  return CheckFolderLinks();
}

bool HardLinkCounts::FollowChain(const Inode& inode, std::vector<uint64_t>* pairs) const {
  if (inode.firstLink < kFirstUserId) return false;
  uint32_t previous = 0, count = 0;
  for (uint32_t at = inode.firstLink; at != 0;) {
    const auto link = std::lower_bound(links_.begin(), links_.end(), Link{at});
    if (link == links_.end() || link->id != at || !link->chained || link->inode != inode.number ||
        link->previous != previous)
      return false;
    // A link met twice, or a chain longer than every link: a loop.
    if (++count > links_.size()) return false;
    pairs->push_back(uint64_t{inode.number} << 32 | at);
    previous = at;
    at = link->next;
  }
  const size_t first = pairs->size() - count;
  std::vector<uint64_t> seen(pairs->begin() + static_cast<ptrdiff_t>(first), pairs->end());
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return false;
  return count == inode.linkCount;
}

const Damage* HardLinkCounts::CheckFileLinks() {
  std::sort(links_.begin(), links_.end());
  // Links outside any chain, by the inode they name; the chained ones as
  // (inode number, link ID), to be met again by following the chains.
  std::vector<uint32_t> unchained;
  std::vector<uint64_t> chainedLinks, followed;
  for (const Link& link : links_) {
    if (!link.chained && link.previous == 0 && link.next == 0)
      unchained.push_back(link.inode);
    else if (!link.chained)
      return &kBadHardLinks;
    else
      chainedLinks.push_back(uint64_t{link.inode} << 32 | link.id);
  }
  std::sort(unchained.begin(), unchained.end());
  size_t named = 0;
  for (const Inode& inode : inodes_) {
    if (privateFolder_ == 0 || inode.parent != privateFolder_) continue;
    if (inode.linkCount == 0) return &kBadHardLinks;
    if (inode.chained) {
      if (!FollowChain(inode, &followed)) return &kBadHardLinks;
      continue;
    }
    if (inode.firstLink != 0) return &kBadHardLinks;
    const auto [from, to] = std::equal_range(unchained.begin(), unchained.end(), inode.number);
    const size_t count = static_cast<size_t>(to - from);
    if (count != inode.linkCount) return &kBadHardLinks;
    named += count;
  }
  // A link whose number no inode file in the private folder has, or a
  // chained link no chain reaches.
  if (named != unchained.size()) return &kBadHardLinks;
  std::sort(chainedLinks.begin(), chainedLinks.end());
  std::sort(followed.begin(), followed.end());
  return chainedLinks == followed ? nullptr : &kBadHardLinks;
}

const Damage* HardLinkCounts::CheckFolderLinks() {
  std::sort(folderLinks_.begin(), folderLinks_.end());
  size_t named = 0;
  for (const FolderInode& inode : folderInodes_) {
    if (folderLinkFolder_ == 0 || inode.parent != folderLinkFolder_) continue;
    if (!inode.namedForId) return &kBadHardLinks;
    const auto [from, to] = std::equal_range(folderLinks_.begin(), folderLinks_.end(), inode.id);
    const size_t count = static_cast<size_t>(to - from);
    if (count == 0 || count != inode.linkCount) return &kBadHardLinks;
    named += count;
  }
  // A link that names no folder of the private folder.
  return named == folderLinks_.size() ? nullptr : &kBadHardLinks;
}

}  // namespace resizer::hfsplus
