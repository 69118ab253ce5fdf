// Hard-link counts and chains of the catalog (hfsplus_link_check.h).
#include "fs/hfsplus/hfsplus_link_check.h"

#include <algorithm>
#include <cstdio>

#include "fs/hfsplus/hfsplus_keys.h"
#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {
namespace {

// Folder and file records: the flags, a file's first reserved word (an
// inode file's first link), the ID, the BSD owner and group (a chained
// link's previous and next link), owner flags, mode and special field (an
// inode's link count, a hard link's inode number or folder ID), then the
// Finder type and creator.
constexpr uint32_t kRecordFlags = 2;
constexpr uint32_t kFileFirstLink = 4;
constexpr uint32_t kRecordId = 8;
constexpr uint32_t kFileOwner = 32;
constexpr uint32_t kFileGroup = 36;
constexpr uint32_t kOwnerFlags = 41;
constexpr uint32_t kFileMode = 42;
constexpr uint32_t kFileSpecial = 44;
constexpr uint32_t kFileType = 48;
constexpr uint32_t kFileCreator = 52;
constexpr uint64_t kHardLinkTypeCreator = 0x686C6E6B6866732Bull;  // 'hlnk' 'hfs+'
constexpr uint32_t kFolderLinkType = 0x66647270;                  // 'fdrp'
constexpr uint32_t kFolderLinkCreator = 0x4D414353;               // 'MACS'
constexpr uint16_t kRegularFile = 0x8000;
constexpr uint16_t kSticky = 01000;
constexpr uint16_t kHasLinkChain = 0x0020;
constexpr uint16_t kHoldsFolderLink = 0x0040;
constexpr uint8_t kImmutable = 0x02;

// A pair of an inode's number and a link's ID, as fsck.hfsplus pairs them.
uint64_t Pair(uint32_t inode, uint32_t link) {
  return uint64_t{inode} << 32 | link;
}

// The number of an inode file's name ("iNode" and decimal digits); false
// for any other name.
bool InodeNumber(const uint8_t* name, uint32_t units, uint32_t* number) {
  constexpr uint32_t kPrefix = 5;
  if (units <= kPrefix || units > kPrefix + 10 || !NameSpells(name, kPrefix, "iNode")) return false;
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
  return length > 0 && NameSpells(name, units, std::string_view(text, length));
}

}  // namespace

void HardLinkCounts::Folder(uint32_t parent, const uint8_t* name, uint32_t units,
                            Common::ByteSpan data) {
  using namespace std::string_view_literals;  // the first name begins with NULs
  static constexpr std::string_view kPrivate = "\0\0\0\0HFS+ Private Data"sv;
  static constexpr std::string_view kFolderLinks = ".HFS+ Private Directory Data\r"sv;
  const uint8_t* d = data.data();
  const uint32_t id = Common::LoadBe32(d + kRecordId);
  if (parent == kRootFolderId && NameSpells(name, units, kPrivate)) privateFolder_ = id;
  if (parent == kRootFolderId && NameSpells(name, units, kFolderLinks)) folderLinkFolder_ = id;
  const uint16_t flags = Common::LoadBe16(d + kRecordFlags);
  FolderRecord f;
  f.inode = {parent, id, Common::LoadBe32(d + kFileSpecial), (flags & kHasLinkChain) != 0, 0};
  f.namedForId = NamedForId(name, units, id);
  f.holdsFolderLink = (flags & kHoldsFolderLink) != 0;
  f.ownerFlags = d[kOwnerFlags];
  f.mode = Common::LoadBe16(d + kFileMode);
  folders_.push_back(f);
}

void HardLinkCounts::File(uint32_t parent, const uint8_t* name, uint32_t units,
                          Common::ByteSpan data) {
  const uint8_t* d = data.data();
  const uint32_t special = Common::LoadBe32(d + kFileSpecial);
  const bool chained = (Common::LoadBe16(d + kRecordFlags) & kHasLinkChain) != 0;
  const Link link{Common::LoadBe32(d + kRecordId),
                  special,
                  chained,
                  Common::LoadBe32(d + kFileOwner),
                  Common::LoadBe32(d + kFileGroup),
                  parent,
                  (d[kOwnerFlags] & kImmutable) != 0};
  if (Common::LoadBe64(d + kFileType) == kHardLinkTypeCreator) {
    links_.push_back(link);
    return;
  }
  uint32_t number = 0;
  if (InodeNumber(name, units, &number))
    inodes_.push_back({parent, number, special, chained, Common::LoadBe32(d + kFileFirstLink)});
  // A folder hard link: a chained record of the folder-alias type or
  // creator, its special field the inode folder's ID. Unchained, it is a
  // plain file.
  if (chained && (Common::LoadBe32(d + kFileType) == kFolderLinkType ||
                  Common::LoadBe32(d + kFileCreator) == kFolderLinkCreator)) {
    folderLinks_.push_back(link);
    return;
  }
  if ((Common::LoadBe16(d + kFileMode) & 0xF000) == kRegularFile && special > 1)
    overOne_.push_back(parent);
}

void HardLinkCounts::FirstLink(uint32_t folder, uint32_t link) {
  firstLinks_.emplace_back(folder, link);
}

const Damage* HardLinkCounts::Check() {
  // An inode file in the private folder counts its links; any other
  // regular file has one.
  for (const uint32_t parent : overOne_)
    if (privateFolder_ == 0 || parent != privateFolder_) return &kBadFileLinkCount;
  if (const Damage* e = CheckFileLinks()) return e;
  return CheckFolderLinks();
}

namespace {

// Follows the chain of the inode numbered `inode` from `first` through
// `links` (sorted by ID), adding each (inode, link) to `pairs`; false where
// fsck.hfsplus names a break: a link not among `links`, without the chain
// flag, naming another inode or another previous link, met twice, or a
// chain whose length is not `linkCount`.
bool FollowChain(const std::vector<HardLinkCounts::Link>& links, uint32_t inode, uint32_t first,
                 uint32_t linkCount, std::vector<uint64_t>* pairs) {
  if (first < kFirstUserId) return false;
  uint32_t previous = 0, count = 0;
  for (uint32_t at = first; at != 0;) {
    const auto link = std::lower_bound(links.begin(), links.end(), HardLinkCounts::Link{at});
    if (link == links.end() || link->id != at || !link->chained || link->inode != inode ||
        link->previous != previous)
      return false;
    // A chain longer than every link meets one twice.
    if (++count > links.size()) return false;
    pairs->push_back(Pair(inode, at));
    previous = at;
    at = link->next;
  }
  std::vector<uint64_t> seen(pairs->end() - count, pairs->end());
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return false;
  return count == linkCount;
}

}  // namespace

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
      chainedLinks.push_back(Pair(link.inode, link.id));
  }
  std::sort(unchained.begin(), unchained.end());
  size_t named = 0;
  for (const Inode& inode : inodes_) {
    if (privateFolder_ == 0 || inode.parent != privateFolder_) continue;
    if (inode.linkCount == 0) return &kBadHardLinks;
    if (inode.chained) {
      if (!FollowChain(links_, inode.number, inode.firstLink, inode.linkCount, &followed))
        return &kBadHardLinks;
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

bool HardLinkCounts::AncestorsMarked(uint32_t parent) const {
  for (size_t steps = 0; parent != kRootFolderId && parent != folderLinkFolder_; ++steps) {
    const auto f = std::lower_bound(folders_.begin(), folders_.end(), FolderRecord{{0, parent}});
    if (f == folders_.end() || f->inode.number != parent || !f->holdsFolderLink ||
        steps > folders_.size())
      return false;
    parent = f->inode.parent;
  }
  return true;
}

const Damage* HardLinkCounts::CheckFolderLinks() {
  std::sort(folders_.begin(), folders_.end());
  std::sort(folderLinks_.begin(), folderLinks_.end());
  std::sort(firstLinks_.begin(), firstLinks_.end());
  if (folderLinkFolder_ != 0) {
    const auto f =
        std::lower_bound(folders_.begin(), folders_.end(), FolderRecord{{0, folderLinkFolder_}});
    if (f != folders_.end() && f->inode.number == folderLinkFolder_ &&
        ((f->ownerFlags & kImmutable) == 0 || (f->mode & kSticky) == 0))
      return &kBadHardLinks;
  }
  std::vector<uint64_t> linked, followed;
  for (const Link& link : folderLinks_) {
    if ((privateFolder_ != 0 && link.parent == privateFolder_) ||
        (folderLinkFolder_ != 0 && link.parent == folderLinkFolder_))
      continue;
    if (!link.immutable || !AncestorsMarked(link.parent)) return &kBadHardLinks;
    linked.push_back(Pair(link.inode, link.id));
  }
  for (const FolderRecord& f : folders_) {
    const Inode& inode = f.inode;
    if (folderLinkFolder_ == 0 || inode.parent != folderLinkFolder_) continue;
    if (!f.namedForId || inode.linkCount == 0 || !inode.chained) return &kBadHardLinks;
    const auto first = std::lower_bound(firstLinks_.begin(), firstLinks_.end(),
                                        std::make_pair(inode.number, uint32_t{0}));
    if (first == firstLinks_.end() || first->first != inode.number) return &kBadHardLinks;
    if (!FollowChain(folderLinks_, inode.number, first->second, inode.linkCount, &followed))
      return &kBadHardLinks;
  }
  // A link that names no folder of the private folder, or no chain reaches.
  std::sort(linked.begin(), linked.end());
  std::sort(followed.begin(), followed.end());
  return linked == followed ? nullptr : &kBadHardLinks;
}

}  // namespace resizer::hfsplus
