// Local directories and their listings, checked against stat and ls on real
// entries in a temporary directory: kinds, sizes, modes, times, owners,
// device numbers and link targets; entry paths and comparisons; entry
// operations and their errors; the directory's IOCTL codes; special
// directories; drive sizes.
#include "file/posix_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>

#include "file/dir_iterator.h"
#include "file/file_name_codec.h"
#include "file/posix_iterator.h"
#include "file/posix_requests.h"
#include "file/the_identifier.h"
#include "local_fs_fixture.h"

namespace {

using PosixDirTest = LocalFsTest;

// Builds real entries in a temporary directory, reads them back through posix_dir and its
// iterators, and checks the answers against stat, ls and other system tools. Narrow turns wide
// names into local bytes for these comparisons, and the listing test fills one Described per entry
// from each side. Failures appear in an error slot: the directory's when a call on it fails or
// yields no iterator, the iterator's own once it exists. A later call can replace what a slot
// holds, so the tests read it before going on.
std::string Narrow(const char16_t* wide) {
  if (wide == nullptr) return "(null)";
  std::unique_ptr<char[]> bytes(Common::WideToFileName(wide));
  return bytes ? bytes.get() : "(unconvertible)";
}

// Milliseconds from stat's "seconds.nanoseconds", truncated.
int64_t MillisecondsOf(const std::string& text) {
  const size_t dot = text.find('.');
  const int64_t seconds = std::stoll(text.substr(0, dot));
  // Needs exactly nine digits after the dot, which the %.9 formats of stat give; fewer would be
  // taken for a smaller number of nanoseconds.
  const int64_t nanoseconds = std::stoll(text.substr(dot + 1));
  // The fraction takes the sign of the seconds: "-2.500000000" gives -2000 - 500 = -2500. The
  // division comes last and cuts toward zero, so 987654321 nanoseconds count as 987.
  return seconds * 1000 + (seconds < 0 ? -1 : 1) * nanoseconds / 1000000;
}

// What is known of one directory entry, filled once from the iterator and once from the tools.
// Equality covers every field, so a field added here must be filled on both sides or the listing
// test fails.
struct Described {
  std::string kind;  // one letter as ls shows it
  // The allocated size is in bytes, not blocks.
  uint64_t size = 0, allocated = 0, inode = 0;
  // The mode holds the file type bits as well as the permissions, so a regular file with 0640 is
  // 0100640.
  int32_t mode = 0, user = 0, group = 0;
  uint32_t links = 0, major_number = 0, minor_number = 0;
  int64_t modified = 0, accessed = 0, changed = 0;
  std::string target;
  bool operator==(const Described&) const = default;
};

// Lets the test library print readable entries when two maps differ. The mode is shown in octal,
// and std::dec must follow it or the numbers after it would come out in octal too.
std::ostream& operator<<(std::ostream& out, const Described& d) {
  return out << d.kind << " size=" << d.size << " alloc=" << d.allocated << " ino=" << d.inode
             << " mode=" << std::oct << d.mode << std::dec << " uid=" << d.user
             << " gid=" << d.group << " links=" << d.links << " dev=" << d.major_number << ","
             << d.minor_number << " m=" << d.modified << " a=" << d.accessed << " c=" << d.changed
             << " target=" << d.target;
}

// The letters match the first character of an ls -l line, which is what the listing test compares
// them with. A type outside the list gives "?", which no entry made here should show.
std::string KindLetter(FileType type) {
  switch (type) {
    case kFileTypeRegular:
      return "-";
    case kFileTypeDirectory:
      return "d";
    case kFileTypeSymLink:
      return "l";
    case kFileTypeFifo:
      return "p";
    case kFileTypeCharDevice:
      return "c";
    case kFileTypeBlockDevice:
      return "b";
    case kFileTypeSocket:
      return "s";
    default:
      return "?";
  }
}

// Collects what the iterator's getters say about its current entry. An entry without a link target
// keeps the empty string, just as the expected side does when ls shows no arrow.
Described DescribeEntry(i_dir::iterator& it) {
  Described d;
  // The target first: reading a link may set its access time.
  if (const char16_t* target = it.GetSymLinkTarget()) d.target = Narrow(target);
  d.kind = KindLetter(it.GetFileType());
  d.size = it.Size();
  d.allocated = it.GetAllocatedSize();
  d.inode = it.GetFileId();
  d.mode = it.GetUnixPermissions();
  d.user = it.GetUnixUser();
  d.group = it.GetUnixGroup();
  d.links = it.GetLinkCount();
  d.major_number = it.GetDeviceMajor();
  d.minor_number = it.GetDeviceMinor();
  d.modified = it.GetModificationTime();
  d.accessed = it.GetAccessTime();
  d.changed = it.GetChangeTime();
  return d;
}

// Creates entries of several kinds, walks them with an iterator, then builds the same map from
// stat and ls and compares the two. The maps make the order of the listing irrelevant.
TEST_F(PosixDirTest, ListingMatchesStatAndLs) {
  WriteFile("file", "hello");
  ASSERT_EQ(chmod(Path("file").c_str(), 0640), 0);
  Shell("touch -d '2001-02-03 04:05:06.987654321' '" + Path("file") + "'");
  WriteFile(".hidden", std::string(10000, 'h'));
  dir->CreateDir(u"sub", nullptr);
  dir->CreateSymLink(u"link", u"../x");
  dir->CreateDeviceNode(u"fifo", kFileTypeFifo, 0600, 0, 0);
  ASSERT_FALSE(dir->InError());
  dir->CreateDeviceNode(u"null", kFileTypeCharDevice, 0666, 1, 3);
  // Decides below whether six entries are expected or five.
  const bool devices = !dir->InError();  // needs privileges

  std::map<std::string, Described> listed;
  std::map<std::string, bool> hidden;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it) << dir->error.Code();
  // A refused device node may have left an error in the directory's slot, and a successful listing
  // must clear it.
  EXPECT_FALSE(dir->InError());
  // The iterator already stands on the first entry, and the end shows as an error in its slot, so
  // the loop reads before it moves.
  for (; !it->InError(); it->Next()) {
    const std::string name = Narrow(it->GetName());
    // These are pointers, so the long name must be the very same buffer as the name.
    EXPECT_EQ(it->GetLongName(), it->GetName());
    EXPECT_EQ(it->GetShortName(), nullptr);
    EXPECT_EQ(it->GetCreationTime(), 0);
    EXPECT_EQ(it->GetDOSAttributes(), -1);
    hidden[name] = it->IsHidden();
    listed[name] = DescribeEntry(*it);
    // A failing getter sets the same slot that the loop tests, so without this check a failure
    // would end the loop as if the listing were complete.
    ASSERT_FALSE(it->InError()) << name << ": " << it->error.Code();
  }
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  it->Next();
  EXPECT_EQ(it->error.Code(), kFileEndOfFile) << "the end is final";
  EXPECT_EQ(it->GetName(), nullptr);
  EXPECT_TRUE(it->IsHidden()) << "no entry counts as hidden";
  EXPECT_EQ(it->Size(), 0u);

  std::map<std::string, Described> expected;
  // Thirteen fields split by bars, in the order they are read back below. The raw mode (%f) and
  // the device numbers (%t and %T) come in hexadecimal, the others in decimal.
  const std::string format = "%n|%s|%b|%i|%f|%u|%g|%h|%t|%T|%.9Y|%.9X|%.9Z";
  for (const std::string& line :
       Lines(Shell("cd '" + root + "' && stat -c '" + format + "' -- * .hidden"))) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      // For the last field find gives npos, and substr then cuts the oversized length down to the
      // rest of the line.
      const size_t bar = line.find('|', start);
      f.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    ASSERT_EQ(f.size(), 13u) << line;
    Described d;
    d.size = std::stoull(f[1]);
    // The count from %b is in blocks of 512 bytes, so 8 blocks are 4096 bytes.
    d.allocated = std::stoull(f[2]) * 512;
    d.inode = std::stoull(f[3]);
    // For example 81a0 in hexadecimal is 0100640 in octal: a regular file with mode 0640.
    d.mode = static_cast<int32_t>(std::stoul(f[4], nullptr, 16));
    d.user = std::stoi(f[5]);
    d.group = std::stoi(f[6]);
    d.links = static_cast<uint32_t>(std::stoul(f[7]));
    d.major_number = static_cast<uint32_t>(std::stoul(f[8], nullptr, 16));
    d.minor_number = static_cast<uint32_t>(std::stoul(f[9], nullptr, 16));
    d.modified = MillisecondsOf(f[10]);
    d.accessed = MillisecondsOf(f[11]);
    d.changed = MillisecondsOf(f[12]);
    expected[f[0]] = d;
  }
  // Kinds and link targets as ls shows them.
  for (const std::string& line : Lines(Shell("ls -lan '" + root + "'"))) {
    const size_t arrow = line.find(" -> ");
    // Without an arrow the length is npos and the head is the whole line.
    const std::string head = line.substr(0, arrow);
    // The name is whatever follows the last space, so the entries made above must have no spaces
    // in their names.
    const std::string name = head.substr(head.rfind(' ') + 1);
    // Passes over the total line and the entries . and .., which stat was not asked about.
    if (expected.count(name) == 0) continue;
    expected[name].kind = line.substr(0, 1);
    // The arrow with its two spaces is 4 characters long.
    if (arrow != std::string::npos) expected[name].target = line.substr(arrow + 4);
  }

  // The entries are file, .hidden, sub, link and fifo, and null where it could be made.
  EXPECT_EQ(listed.size(), devices ? 6u : 5u);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(listed["file"].mode, 0100640);
  EXPECT_EQ(listed["file"].modified, 981173106987) << "nanoseconds are cut to milliseconds";
  EXPECT_EQ(listed["link"].target, "../x");
  EXPECT_EQ(listed["sub"].kind, "d");
  if (devices) {
    EXPECT_EQ(listed["null"].kind, "c");
    EXPECT_EQ(listed["null"].major_number, 1u);
    EXPECT_EQ(listed["null"].minor_number, 3u);
  }
  EXPECT_TRUE(hidden[".hidden"]);
  EXPECT_FALSE(hidden["file"]);
}

// An empty directory still gives an iterator, one that is already at its end, while a missing
// directory gives none and leaves the error with the directory object.
TEST_F(PosixDirTest, EmptyListingEndsAtOnceAndMissingDirectoryFailsOnListing) {
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->error.Code(), kFileEndOfFile) << "'.' and '..' never appear";

  std::unique_ptr<posix_dir> missing(dir->OpenDir(u"not-there"));
  ASSERT_TRUE(missing) << "opening a directory object checks nothing";
  it.reset(missing->GetIterator());
  EXPECT_FALSE(it);
  EXPECT_EQ(missing->error.Code(), kFileNotFound);
  EXPECT_EQ(NarrowParam(missing->error, "path"), Path("not-there"));
  EXPECT_EQ(CauseErrno(missing->error), ENOENT);
  // The self iterator also looks at the directory as it is made, so it fails here and not at its
  // first getter.
  it.reset(missing->GetSelfIterator());
  EXPECT_FALSE(it);
  EXPECT_EQ(missing->error.Code(), kFileNotFound);
}

// Name and type come with the listing, but the size needs a fresh look at the path. Removing the
// entry in between makes the two sources differ.
TEST_F(PosixDirTest, EntryRemovedDuringTheListingReportsItsPath) {
  WriteFile("gone", "x");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(Narrow(it->GetName()), "gone");
  EXPECT_EQ(it->GetFileType(), kFileTypeRegular) << "from the entry type of the stream";
  ASSERT_EQ(unlink(Path("gone").c_str()), 0);
  // The failure goes to the iterator's slot, since the directory call itself had succeeded.
  EXPECT_EQ(it->Size(), 0u);
  EXPECT_EQ(it->error.Code(), kFileNotFound);
  EXPECT_EQ(NarrowParam(it->error, "path"), Path("gone"));
  // With no facts to give, the getters fall back to fixed values: -1 for the mode and 1 for the
  // link count.
  EXPECT_EQ(it->GetUnixPermissions(), -1);
  EXPECT_EQ(it->GetLinkCount(), 1u);
}

TEST_F(PosixDirTest, LinkTargetIsReadOnceAndNullForOtherEntries) {
  dir->CreateSymLink(u"l", u"../x");
  WriteFile("plain", "");
  std::unique_ptr<i_dir::iterator> link(dir->GetIterator(u"l"));
  ASSERT_TRUE(link);
  const char16_t* first = link->GetSymLinkTarget();
  EXPECT_EQ(Narrow(first), "../x");
  ASSERT_EQ(unlink(Path("l").c_str()), 0);
  // The new link has the same name but another target, so a second read of the link would show
  // ../y.
  ASSERT_EQ(symlink("../y", Path("l").c_str()), 0);
  // Compares addresses, so the second call must return the same buffer and not just equal text.
  EXPECT_EQ(link->GetSymLinkTarget(), first) << "the target is cached";
  std::unique_ptr<i_dir::iterator> plain(dir->GetIterator(u"plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetSymLinkTarget(), nullptr);
}

// Covers iterators that stand for one entry instead of a listing, made by GetSelfIterator or by
// name. The root has no last component and is named "/".
TEST_F(PosixDirTest, SelfIteratorsAreNamedForTheirLastComponent) {
  posix_dir top("/");
  std::unique_ptr<i_dir::iterator> it(top.GetSelfIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(Narrow(it->GetName()), "/");
  EXPECT_EQ(it->GetFileType(), kFileTypeDirectory);
  it->Next();
  EXPECT_EQ(it->error.Code(), kFileNotSupported) << "a self iterator cannot move";

  WriteFile("named", "abc");
  it.reset(dir->GetIterator(u"named"));
  ASSERT_TRUE(it);
  EXPECT_EQ(Narrow(it->GetName()), "named");
  EXPECT_EQ(it->Size(), 3u);

  it.reset(dir->GetIterator(u"absent"));
  EXPECT_FALSE(it);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  EXPECT_EQ(NarrowParam(dir->error, "path"), Path("absent"));
}

TEST_F(PosixDirTest, IdentifiersReopenEntriesWhoseNamesAreNotText) {
  // Split in two because a hexadecimal escape takes in every hex digit after it, and the final e
  // would become part of the number.
  const std::string raw =
      "f\xe9"
      "e";  // not valid in UTF-8 or ASCII
  WriteFile(raw, "bytes");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  const char16_t* name = it->GetName();
  ASSERT_NE(name, nullptr);
  // The byte E9 cannot be decoded and is carried in the wide name as the unit F8E9.
  EXPECT_EQ(std::u16string(name), (std::u16string{u'f', 0xF8E9, u'e'}));
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  ASSERT_TRUE(id);
  std::unique_ptr<file_identifier> copy(id->Clone());
  EXPECT_EQ(dir->CompareIDs(id.get(), copy.get()), 0);

  // Opening by identifier, by entry and by name must each get back to the same raw bytes on disk.
  std::unique_ptr<posix_file> by_id(dir->OpenI(id.get(), true));
  ASSERT_TRUE(by_id) << dir->error.Code();
  char buffer[5];
  Read(*by_id, buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  std::unique_ptr<posix_file> by_entry(dir->OpenI(it.get(), true));
  EXPECT_TRUE(by_entry);
  std::unique_ptr<posix_file> by_name(dir->OpenI(name, true));
  EXPECT_TRUE(by_name) << "the escaped name encodes back to the same bytes";
  std::unique_ptr<i_dir::iterator> self(dir->GetIterator(id.get()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Size(), 5u);

  // No usable entry or identifier.
  EXPECT_FALSE(dir->OpenI(static_cast<const file_identifier*>(nullptr), true));
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
  it->Next();  // to the end
  EXPECT_FALSE(dir->OpenI(it.get(), true));
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
  EXPECT_FALSE(dir->GetIterator(static_cast<const file_identifier*>(nullptr)));
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
}

TEST_F(PosixDirTest, PathsAreJoinedAndNormalised) {
  posix_dir top("/");
  // GetPath ends in one slash, which the root already is, while Path() further down gives "/x"
  // without it.
  EXPECT_EQ(Narrow(top.GetPath()), "/");
  posix_dir x("/x");
  EXPECT_EQ(Narrow(x.GetPath()), "/x/");

  const struct {
    const char* base;
    const char16_t* name;
    const char* path;
  } cases[] = {
      {"/", u"..", "/"},     {"/x", u"/etc", "/etc"}, {"/x", u"a/./b/..", "/x/a"},
      {"/x/y", u"..", "/x"}, {"/x", u".", "/x"},      {"/x", u"../../..", "/"},
  };
  // The result is worked out from the text alone, as "/x" need not exist. "a/./b/.." on "/x" drops
  // the dot, and ".." cancels b, leaving "/x/a". Surplus ".." steps stop at "/", and an absolute
  // name replaces the base.
  for (const auto& c : cases) {
    posix_dir base(c.base);
    std::unique_ptr<posix_dir> opened(base.OpenDir(c.name));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Path(), c.path) << c.base << " + " << Narrow(c.name);
  }

  const char16_t* path = u"a/b/c.txt";
  std::unique_ptr<posix_dir> of_file(x.OpenDirOfFile(path));
  ASSERT_TRUE(of_file);
  EXPECT_EQ(of_file->Path(), "/x/a/b");
  // The call moved the caller's pointer past the directory part, so it now points at the bare file
  // name.
  EXPECT_EQ(std::u16string(path), u"c.txt");
  const char16_t* single = u"c.txt";
  path = single;
  of_file.reset(x.OpenDirOfFile(path));
  ASSERT_TRUE(of_file);
  EXPECT_EQ(of_file->Path(), "/x");
  // With no directory part the pointer must not move at all; this compares addresses.
  EXPECT_EQ(path, single);
  std::unique_ptr<rio_dir> self(x.OpenSelf());
  // OpenSelf hands back the general directory type, so the cast is needed to reach Path().
  ASSERT_TRUE(dynamic_cast<posix_dir*>(self.get()));
  EXPECT_EQ(dynamic_cast<posix_dir*>(self.get())->Path(), "/x");
}

// The answer is 0 for the same directory, 1 when theirs lies inside mine, and 2 otherwise. Whole
// components count, so "/ab" is not inside "/a", and direction matters: "/a/b" against "/a" gives
// 2.
TEST_F(PosixDirTest, CompareDirTellsSameInsideOrUnrelated) {
  const struct {
    const char* mine;
    const char* theirs;
    int32_t result;
  } cases[] = {
      {"/a", "/ab", 2}, {"/a", "/a/b", 1}, {"/", "/a", 1},
      {"/a", "/a", 0},  {"/a/b", "/a", 2}, {"/a/", "/a/b", 1},
  };
  for (const auto& c : cases) {
    posix_dir mine(c.mine);
    posix_dir theirs(c.theirs);
    EXPECT_EQ(mine.CompareDir(&theirs), c.result) << c.mine << " vs " << c.theirs;
  }
  EXPECT_EQ(dir->CompareDir(dir.get()), 0);
  EXPECT_EQ(dir->CompareDir(nullptr), 2);
  // The directory "s" is never created; the paths alone decide.
  std::unique_ptr<posix_dir> sub(dir->OpenDir(u"s"));
  EXPECT_EQ(dir->CompareDir(sub.get()), 1);
}

// Runs each operation once and asks the system's tools for the result. Later steps build on
// earlier ones: sub/b, moved there by the rename, is the target of both links.
TEST_F(PosixDirTest, EntryOperationsChangeTheFileSystem) {
  WriteFile("a", "A");
  dir->CreateDir(u"sub", nullptr);
  ASSERT_FALSE(dir->InError());
  EXPECT_EQ(Shell("stat -c %a '" + Path("sub") + "'"), "755\n");
  AccessRights rights{0, 0700};
  dir->CreateDir(u"private", &rights);
  EXPECT_EQ(Shell("stat -c %a '" + Path("private") + "'"), "700\n");

  dir->Rename(u"a", u"sub/b");
  ASSERT_FALSE(dir->InError());
  EXPECT_EQ(ReadFile("sub/b"), "A");
  EXPECT_NE(access(Path("a").c_str(), F_OK), 0);

  // The new name comes first and the existing file second, the reverse of the rename above.
  dir->CreateHardLink(u"hard", u"sub/b");
  ASSERT_FALSE(dir->InError());
  EXPECT_EQ(Shell("stat -c %h '" + Path("hard") + "'"), "2\n");
  dir->CreateSymLink(u"soft", u"sub/b");
  EXPECT_EQ(Shell("readlink '" + Path("soft") + "'"), "sub/b\n");

  std::unique_ptr<posix_file> created(dir->Create(u"mode", true, &rights));
  ASSERT_TRUE(created);
  EXPECT_EQ(Shell("stat -c %a '" + Path("mode") + "'"), "700\n");
  dir->SetUnixPermissions(u"mode", 0604);
  EXPECT_FALSE(dir->InError());
  EXPECT_EQ(Shell("stat -c %a '" + Path("mode") + "'"), "604\n");
  dir->SetAccessRights(u"mode", AccessRights{0, 0640});
  EXPECT_EQ(Shell("stat -c %a '" + Path("mode") + "'"), "640\n");

  // A link is refused and its target keeps its mode.
  dir->SetUnixPermissions(u"soft", 0777);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
  // No errno is recorded as the cause, so the refusal is not a failed system call passed on.
  EXPECT_EQ(CauseErrno(dir->error), 0);
  // 644 is what the file got when WriteFile made it under a umask of 022, so a changed umask would
  // break this line.
  EXPECT_EQ(Shell("stat -c %a '" + Path("sub/b") + "'"), "644\n");

  // The owner of the link itself changes, not its target's.
  dir->SetUnixOwner(u"soft", 4321, 8765);
  // Giving a file to another owner normally needs privileges, so either the change is complete or
  // the call reports access denied.
  if (!dir->InError()) {
    EXPECT_EQ(Shell("stat -c '%u %g' '" + Path("soft") + "'"), "4321 8765\n");
    EXPECT_EQ(Shell("stat -c '%u' '" + Path("sub/b") + "'"), std::to_string(getuid()) + "\n");
  } else {
    EXPECT_EQ(dir->error.Code(), kFileAccessDenied);
  }

  // The mode carries the type bits of a regular file on purpose; the type argument must win,
  // giving a fifo with mode 640.
  dir->CreateDeviceNode(u"pipe", kFileTypeFifo, 0640 | S_IFREG, 0, 0);
  EXPECT_EQ(Shell("stat -c '%F %a' '" + Path("pipe") + "'"), "fifo 640\n");
  dir->CreateDeviceNode(u"odd", static_cast<FileType>(9), 0600, 0, 0);
  EXPECT_EQ(dir->error.Code(), kFileCreateError);
  EXPECT_EQ(CauseErrno(dir->error), 0) << "refused without a system call";

  dir->Remove(u"hard");
  dir->RemoveDir(u"private");
  // The slot speaks for the last call, so the two access checks are what prove that both entries
  // are gone.
  EXPECT_FALSE(dir->InError());
  EXPECT_NE(access(Path("hard").c_str(), F_OK), 0);
  EXPECT_NE(access(Path("private").c_str(), F_OK), 0);
}

// Some causes have a code of their own whatever the operation: a missing entry gives kFileNotFound
// and an existing one kFileAlreadyExists. Others get the operation's general code, such as
// kFileDeleteError, with the errno kept as the cause.
TEST_F(PosixDirTest, EntryOperationFailuresCarryCodesAndPaths) {
  dir->Remove(u"missing");
  EXPECT_EQ(dir->error.Code(), kFileNotFound) << "ENOENT is mapped";
  EXPECT_EQ(NarrowParam(dir->error, "path"), Path("missing"));
  EXPECT_EQ(CauseErrno(dir->error), ENOENT);

  dir->Rename(u"missing", u"other");
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  // Calls that take two names record both paths, numbered in the order of the arguments.
  EXPECT_EQ(NarrowParam(dir->error, "path1"), Path("missing"));
  EXPECT_EQ(NarrowParam(dir->error, "path2"), Path("other"));

  dir->CreateDir(u"twice", nullptr);
  dir->CreateDir(u"twice", nullptr);
  EXPECT_EQ(dir->error.Code(), kFileAlreadyExists);
  WriteFile("twice/inside", "");
  dir->RemoveDir(u"twice");
  // ENOTEMPTY has no code of its own here, so the removal's general code is expected.
  EXPECT_EQ(dir->error.Code(), kFileDeleteError);
  EXPECT_EQ(CauseErrno(dir->error), ENOTEMPTY);

  dir->CreateHardLink(u"new", u"missing");
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  EXPECT_EQ(NarrowParam(dir->error, "path1"), Path("new"));
  EXPECT_EQ(NarrowParam(dir->error, "path2"), Path("missing"));

  dir->SetUnixPermissions(u"missing", 0600);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);

  // A lone surrogate cannot become a local name.
  const char16_t bad[] = {u'x', 0xD800, 0};
  dir->Remove(bad);
  EXPECT_EQ(dir->error.Code(), kFileDeleteError);
  // Here the bad text is the link's target and not its name, and it is refused all the same.
  dir->CreateSymLink(u"l", bad);
  EXPECT_EQ(dir->error.Code(), kFileCreateError);
  dir->SetUnixOwner(bad, 0, 0);
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
  EXPECT_FALSE(dir->GetIterator(bad));
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
  EXPECT_FALSE(dir->OpenI(bad, true));
  // The same name gives a different code here than in the calls above, so the codes cannot be
  // folded into one check.
  EXPECT_EQ(dir->error.Code(), kFileNoMemory);

  // Success afterwards leaves no error.
  dir->CreateDir(u"fine", nullptr);
  EXPECT_FALSE(dir->InError());
}

TEST_F(PosixDirTest, EntryTimesMatchStatAndLinksAreRefused) {
  WriteFile("t", "");
  EntryTimesRequest request;
  request.code = IoctlCode::STME;
  request.name = u"t";
  request.modification = 1234567890123;
  // A time before 1970 with a fraction: the system wants nanoseconds from 0 up, so -2500 ms has to
  // be stored as -3 seconds plus 500000000 nanoseconds, which stat prints as -2.5.
  request.access = -2500;
  dir->IOCTL(&request);
  ASSERT_FALSE(dir->InError()) << dir->error.Code();
  EXPECT_EQ(Shell("stat -c '%.9Y %.9X' '" + Path("t") + "'"),
            "1234567890.123000000 -2.500000000\n");

  dir->CreateSymLink(u"l", u"t");
  request.name = u"l";
  // A new value, so that a change made through the link would show as 5 in the target's time.
  request.modification = 5000;
  dir->IOCTL(&request);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
  EXPECT_EQ(Shell("stat -c '%Y' '" + Path("t") + "'"), "1234567890\n") << "the target is untouched";

  request.name = u"missing";
  dir->IOCTL(&request);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);

  // A request code that the directory does not handle must report an error and not pass in
  // silence.
  IoctlRequest other{IoctlCode::GUFL};
  dir->IOCTL(&other);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
}

// None of no/such/dir exists, so the search goes up to the temporary directory, and the device
// numbers are those of the file system holding it.
TEST_F(PosixDirTest, SystemPlaceIsTheNearestExistingDirectory) {
  std::unique_ptr<posix_dir> deep(dir->OpenDir(u"no/such/dir"));
  SystemPlaceRequest request;
  request.code = IoctlCode::GSYP;
  deep->IOCTL(&request);
  ASSERT_FALSE(deep->InError());
  EXPECT_EQ(std::to_string(request.major) + " " + std::to_string(request.minor) + "\n",
            Shell("stat -c '%Hd %Ld' '" + root + "'"));
  // Compares addresses: the request gets the directory's own path buffer, not a copy. The path is
  // the full one asked about and not the nearest existing part.
  EXPECT_EQ(request.path, deep->GetPath());
  EXPECT_EQ(Narrow(request.path), Path("no/such/dir") + "/");
}

// stat gives a block size and counts of blocks, so their products are the byte counts to compare.
TEST_F(PosixDirTest, DriveSizeMatchesStatfs) {
  uint64_t total = 1, free = 1, available = 1;
  dir->GetDriveSize(total, free, available);
  ASSERT_FALSE(dir->InError());
  const std::string line = Shell("stat -f -c '%s %b %a' '" + root + "'");
  unsigned long long block = 0, blocks = 0, avail = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%llu %llu %llu", &block, &blocks, &avail), 3);
  EXPECT_EQ(total, block * blocks);
  // Free space may include blocks reserved for the superuser, which the available figure leaves
  // out.
  EXPECT_GE(free, available);
  // Other programs write meanwhile: a generous band.
  EXPECT_NEAR(static_cast<double>(available), static_cast<double>(block * avail),
              0.05 * static_cast<double>(total));

  std::unique_ptr<posix_dir> missing(dir->OpenDir(u"missing"));
  missing->GetDriveSize(total, free, available);
  EXPECT_EQ(missing->error.Code(), kFileNotFound);
  // The three values still hold the earlier sizes before the failed call, so this shows that a
  // failure sets them to zero.
  EXPECT_EQ(total + free + available, 0u);
}

// Puts HOME back when the scope ends, even if an assertion leaves the test early, because the
// environment is shared by every test in the process.
class HomeGuard {
 public:
  HomeGuard() {
    const char* home = getenv("HOME");
    // The text is copied because a later setenv can invalidate the pointer from getenv. The flag
    // tells an unset HOME from an empty one.
    if (home) saved_ = home, had_ = true;
  }
  ~HomeGuard() {
    if (had_)
      setenv("HOME", saved_.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Checks the fixed places first, then those that depend on HOME in three states: absolute,
// relative and unset.
TEST_F(PosixDirTest, SpecialDirectories) {
  const struct {
    uint32_t id;
    const char* path;
  } fixed[] = {{143, "/var/lib"}, {149, "/tmp"}, {156, "/var/log"}};
  for (const auto& c : fixed) {
    std::unique_ptr<posix_dir> special(dir->OpenSpecialDir(c.id));
    ASSERT_TRUE(special);
    EXPECT_EQ(special->Path(), c.path);
  }
  EXPECT_FALSE(dir->OpenSpecialDir(150));
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);

  // Must be built before the first setenv, or it would save the test's own value.
  HomeGuard guard;
  setenv("HOME", "/some/home/", 1);
  std::unique_ptr<posix_dir> home(dir->OpenSpecialDir(144));
  ASSERT_TRUE(home);
  // The trailing slash stays, unlike in paths that OpenDir joins.
  EXPECT_EQ(home->Path(), "/some/home/") << "taken as found";
  setenv("HOME", "relative", 1);
  EXPECT_FALSE(dir->OpenSpecialDir(145));
  // A relative HOME is refused with an error; the password entry serves only when HOME is unset.
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
  unsetenv("HOME");
  home.reset(dir->OpenSpecialDir(144));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->Path() + "\n", Shell("getent passwd $(id -u) | cut -d: -f6"));
}

// Answers that depend on neither the path nor the entries. A backslash is an ordinary character in
// a local name, so it must not count as a separator.
TEST_F(PosixDirTest, ConstantQueries) {
  EXPECT_EQ(dir->GetMediaKind(), backupmedia::kMediaLocalDirectory);
  EXPECT_TRUE(dir->IsPathSeparator(u'/'));
  EXPECT_FALSE(dir->IsPathSeparator(u'\\'));
  EXPECT_EQ(dir->GetPathSeparator(), u'/');
  EXPECT_TRUE(dir->IsCaseSensitive());
  char16_t label[4] = {u'x'};
  dir->GetVolumeLabel(label, 4);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
}

}  // namespace
