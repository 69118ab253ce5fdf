// The storage directory: its path logic and entry cache on their own, and
// listing, lookups, renames, removals and quota against the local gateway
// simulator in the three layouts.
#include "storage/storage_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/text_conversion.h"
#include "network/task_manager.h"
#include "storage/dir_essence.h"
#include "storage/fes_requests.h"
#include "storage_account.h"

namespace {

using namespace QStorage;
using namespace QStorage::File;
using namespace storage_test;

// The initializer runs setenv during static initialization, so the variable is set before any test
// body starts. The last argument, 1, replaces a value inherited from the environment.
const bool kStorageDirTraceOn = [] { return setenv("QSC_TRACE_LEVEL", "debug", 1) == 0; }();

// Null becomes the text "<null>", so the name of an iterator that stands at its end can be printed
// or compared without building a string from a null pointer.
std::string U8(const char16_t* w) {
  return w ? Common::ToUtf8(w) : std::string("<null>");
}

// A directory whose state asks nothing of a gateway: for the operations
// that are pure path logic.
std::unique_ptr<PosixDir> Offline(const char16_t* path) {
  // The request manager and the lock storage are null and the settings getter is empty, so call
  // only operations that need none of the three on the returned directory.
  auto state = std::make_shared<DirEssence>(nullptr, nullptr, std::make_shared<ClientInfo>(),
                                            SettingsGetter(), path);
  return std::make_unique<PosixDir>(state);
}

// "/box" gains a trailing separator while "/" is not doubled. U8 copies each path while the
// temporary directory is still alive, since that lives to the end of the full expression.
TEST(StorageDirPaths, PathsEndWithOneSeparator) {
  EXPECT_EQ(U8(Offline(u"/")->GetPath()), "/");
  EXPECT_EQ(U8(Offline(u"/box")->GetPath()), "/box/");
  EXPECT_EQ(Offline(u"/")->GetMediaKind(), backupmedia::kMediaOnlineStorage);
  EXPECT_TRUE(Offline(u"/")->IsPathSeparator(u'/'));
  EXPECT_FALSE(Offline(u"/")->IsPathSeparator(u'\\'));
  EXPECT_EQ(Offline(u"/")->GetPathSeparator(), u'/');
}

TEST(StorageDirPaths, SubdirectoriesAreOpenedWithoutRequests) {
  auto root = Offline(u"/");
  // Names are resolved as text before the directory is opened: in "/x/../y" the ".." cancels "x"
  // and leaves "/y/", and "." stays at the root. With a null request manager nothing can ask
  // whether the target exists.
  struct Case {
    const char16_t* name;
    const char16_t* path;
  } cases[] = {{u"box", u"/box/"}, {u"box/", u"/box/"}, {u"/x/../y", u"/y/"}, {u".", u"/"}};
  for (const Case& c : cases) {
    std::unique_ptr<PosixDir> dir(root->OpenDir(c.name));
    ASSERT_TRUE(dir) << U8(c.name);
    EXPECT_EQ(U8(dir->GetPath()), U8(c.path)) << U8(c.name);
  }
  std::unique_ptr<PosixDir> box(root->OpenDir(u"box"));
  std::unique_ptr<PosixDir> up(box->OpenDir(u".."));
  EXPECT_EQ(U8(up->GetPath()), "/");
  // An absolute name starts again at the top, also below a subaccount.
  std::unique_ptr<PosixDir> other(Offline(u"/sub")->OpenDir(u"/other"));
  EXPECT_EQ(U8(other->GetPath()), "/other/");
}

TEST(StorageDirPaths, DirectoryOfAFileIsOpenedAndTheNameLeft) {
  auto root = Offline(u"/");
  // OpenDirOfFile takes the pointer by reference and moves it to the last component: "a/b/c" opens
  // "/a/b/" and leaves "c". The pointer is therefore set again before the second call, where a
  // name without a separator opens the directory itself and stays whole.
  const char16_t* path = u"a/b/c";
  std::unique_ptr<PosixDir> dir(root->OpenDirOfFile(path));
  ASSERT_TRUE(dir);
  EXPECT_EQ(U8(dir->GetPath()), "/a/b/");
  EXPECT_EQ(U8(path), "c");
  path = u"c";
  dir.reset(root->OpenDirOfFile(path));
  ASSERT_TRUE(dir);
  EXPECT_EQ(U8(dir->GetPath()), "/");
  EXPECT_EQ(U8(path), "c");
}

TEST(StorageDirPaths, CompareDirTellsSameInsideOrUnrelated) {
  // The result is 0 for the same directory, 1 when the other lies inside this one, and 2 for the
  // rest, which includes the reverse nesting of "/a/b" against "/a". "/ab" is not inside "/a",
  // because a match has to end at a separator.
  struct Case {
    const char16_t *self, *other;
    int32_t result;
  } cases[] = {
      {u"/a", u"/ab", 2}, {u"/a", u"/a/b", 1}, {u"/a", u"/a", 0},
      {u"/", u"/a", 1},   {u"/a/b", u"/a", 2}, {u"/a", u"/b", 2},
  };
  for (const Case& c : cases) {
    auto self = Offline(c.self);
    auto other = Offline(c.other);
    EXPECT_EQ(self->CompareDir(other.get()), c.result) << U8(c.self) << " " << U8(c.other);
  }
}

TEST(StorageDirPaths, IdentifiersCompareByTheirPathUnits) {
  auto root = Offline(u"/");
  // The first differing unit gives -1 or 1; when one path is the beginning of the other, the
  // shorter gives -2 and the longer 2. Units compare unsigned: 0xFFFF is above "a" (0x61), where a
  // signed 16-bit comparison would turn the result round.
  struct Case {
    const char16_t *a, *b;
    int32_t result;
  } cases[] = {
      {u"/a/x", u"/a/x", 0},    {u"/a/x", u"/a/y", -1},  {u"/a/y", u"/a/x", 1},
      {u"/a/x", u"/a/xyz", -2}, {u"/a/xyz", u"/a/x", 2}, {u"/a/\uffff", u"/a/a", 1},
  };
  for (const Case& c : cases) {
    Identifier a(c.a), b(c.b);
    EXPECT_EQ(root->CompareIDs(&a, &b), c.result) << U8(c.a) << " " << U8(c.b);
  }
  Identifier a(u"/a");
  std::unique_ptr<file_identifier> clone(a.Clone());
  EXPECT_EQ(root->CompareIDs(&a, clone.get()), 0);
}

TEST(StorageDirPaths, FoldersExistOnlyDirectlyBelowTheTop) {
  auto root = Offline(u"/");
  // Creating a folder at the top level succeeds without a request, and repeating it is no error.
  // One level deeper it is refused, whether the depth comes from the name ("box/deeper") or from
  // the directory it starts in ("/sub" with "x").
  root->CreateDir(u"box", nullptr);
  EXPECT_FALSE(root->InError());
  root->CreateDir(u"box", nullptr);
  EXPECT_FALSE(root->InError());
  root->CreateDir(u"box/deeper", nullptr);
  EXPECT_EQ(root->error.Code(), kFileNotSupported);
  // The next operation starts without the old error.
  root->CreateDir(u"/other", nullptr);
  EXPECT_FALSE(root->InError());
  auto sub = Offline(u"/sub");
  sub->CreateDir(u"x", nullptr);
  EXPECT_EQ(sub->error.Code(), kFileNotSupported);
  // Removal is refused even for a top-level name that CreateDir accepts.
  root->RemoveDir(u"box");
  EXPECT_EQ(root->error.Code(), kFileNotSupported);
}

TEST(DirCache, EntriesFollowInUnitOrderAndTheEndIsReported) {
  DirEssence state(nullptr, nullptr, std::make_shared<ClientInfo>(), SettingsGetter(), u"/");
  // The name is both input and output: GetEntryAfter looks for the first entry beyond it and
  // stores that entry's name there. An empty name therefore starts at the beginning, and passing
  // the same variable again walks the cache.
  WString name;
  DirEntry entry;
  EXPECT_THROW(state.GetEntryAfter(name, entry), Common::Error);  // empty cache
  DirEntryMap entries;
  entries[u"b"] = DirEntry{0, 2, 2, 20};
  entries[u"a"] = DirEntry{0, 1, 1, 10};
  entries[u"ab"] = DirEntry{0, 3, 3, 30};
  entries[u"\u00e9"] = DirEntry{0, 4, 4, 40};
  state.MergeIntoCache(entries);
  std::vector<WString> order;
  // Only the exception ends this loop, so its code is checked: another failure must not pass for
  // the end of the cache.
  for (;;) {
    try {
      state.GetEntryAfter(name, entry);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kFileEndOfFile);
      break;
    }
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<WString>{u"a", u"ab", u"b", u"\u00e9"}));
  // From a name no longer cached: the first one after it.
  name = u"aa";
  state.GetEntryAfter(name, entry);
  EXPECT_EQ(name, u"ab");
}

TEST(DirCache, MergeKeepsTheNewerEntryAndOnlyTheNewNames) {
  DirEssence state(nullptr, nullptr, std::make_shared<ClientInfo>(), SettingsGetter(), u"/");
  // The last field decides which entry is newer. The two middle fields rise in both "old" and
  // "same", yet "old" keeps its cached entry (100 against 50) and "same" takes the new one (200
  // against 100).
  state.MergeIntoCache({{u"old", DirEntry{0, 1, 1, 100}},
                        {u"same", DirEntry{0, 1, 1, 100}},
                        {u"gone", DirEntry{0, 1, 1, 100}}});
  // The merge returns the cache as it was before, here three entries. Names missing from the new
  // map are dropped, so "gone" disappears although nothing replaced it.
  DirEntryMap previous = state.MergeIntoCache({{u"old", DirEntry{0, 2, 2, 50}},
                                               {u"same", DirEntry{0, 3, 3, 200}},
                                               {u"new", DirEntry{0, 4, 4, 1}}});
  EXPECT_EQ(previous.size(), 3u);
  WString name;
  DirEntry entry;
  std::map<WString, DirEntry> seen;
  // Running off the end throws, so the empty catch is the normal way out of the loop.
  try {
    for (;;) {
      state.GetEntryAfter(name, entry);
      seen[name] = entry;
    }
  } catch (const Common::Error&) {
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[u"old"], (DirEntry{0, 1, 1, 100}));   // the cached one was newer
  EXPECT_EQ(seen[u"same"], (DirEntry{0, 3, 3, 200}));  // the new one is newer
  EXPECT_EQ(seen.count(u"gone"), 0u);
}

TEST(DirCache, MakeForRefusesTheStatesOwnPath) {
  DirEssence state(nullptr, nullptr, std::make_shared<ClientInfo>(), SettingsGetter(), u"/a");
  EXPECT_THROW(state.MakeFor(u"/a"), Common::Error);
  EXPECT_EQ(state.MakeFor(u"/b")->Path(), u"/b");
}

// ---- Against the simulator ----

class StorageDirTest : public ::testing::Test {
 protected:
  // The simulator starts first because the account needs its port; a port of 0 means it did not
  // start, and then no account is made.
  void Start(const std::vector<std::string>& options = {}, ClientInfo info = ConsumerInfo()) {
    sim = std::make_unique<SimTest::Sim>(options);
    ASSERT_NE(sim->port(), 0) << "simulator did not start";
    account = std::make_unique<Account>(sim->port(), info, TestSettings());
  }
  void Put(const char16_t* path, const std::string& data) {
    auto root = account->Root();
    std::unique_ptr<rio_file> f(root->Create(path, true, nullptr));
    ASSERT_TRUE(f) << U8(path) << std::hex << " " << root->error.Code();
    ASSERT_EQ(WriteAll(*f, data), 0u);
    // A write that reports no error may still be waiting for its commit, so Flush brings upload
    // errors out here rather than in a later listing.
    f->Flush();
    ASSERT_FALSE(f->InError()) << std::hex << f->error.Code();
  }
  // Names and sizes of a listing.
  static std::vector<std::pair<std::string, int64_t>> List(i_dir& dir) {
    // A null iterator means the listing itself failed; a non-null one already stands on its first
    // entry, so the loop reads before it calls Next.
    std::vector<std::pair<std::string, int64_t>> entries;
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    EXPECT_TRUE(it) << std::hex << dir.error.Code();
    if (!it) return entries;
    for (; !it->InError(); it->Next()) {
      // -128 marks a directory, which keeps a box distinct from an empty file of size 0.
      const int64_t size = it->GetFileType() == kFileTypeDirectory ? -128 : it->Size();
      entries.emplace_back(U8(it->GetName()), size);
    }
    // The loop stops on any error, so this check keeps a listing that broke off from passing as a
    // short one.
    EXPECT_EQ(it->error.Code(), kFileEndOfFile);
    return entries;
  }
  // Sends a request straight to the request manager, past the path logic of PosixDir. That is how
  // names which the directory would resolve or refuse can reach the simulator.
  void Raw(const std::shared_ptr<FesClient::ExtendedOpenCreateRequest>& request) {
    EXPECT_TRUE(account->requests->Execute(request).Empty());
  }
  static std::shared_ptr<FesClient::ExtendedOpenCreateRequest> CreateRequest(
      const std::string& name, const std::string& suffix) {
    return FesClient::ExtendedOpenCreateRequest::Create(
        name, suffix, FesClient::CREATE, 0, FesClient::LOCK_NORMAL,
        [](const FesClient::ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {});
  }

  // Members are destroyed in reverse order, so the account goes before the simulator it talks to.
  std::unique_ptr<SimTest::Sim> sim;
  std::unique_ptr<Account> account;
};

using Listing = std::vector<std::pair<std::string, int64_t>>;

TEST_F(StorageDirTest, ConsumerListingsShowBoxesAndTheirFiles) {
  Start();
  Put(u"/A/f1", Pattern(10));
  Put(u"/A/f2", Pattern(20));
  Put(u"/B/g", Pattern(30));
  Put(u"/Abc/other", Pattern(40));  // a box whose name begins with another's
  auto root = account->Root();
  // No box was created explicitly: the root's listing derives them from the files stored in them,
  // and box A must not pick up the file of Abc.
  EXPECT_EQ(List(*root), (Listing{{"A", -128}, {"Abc", -128}, {"B", -128}}));
  auto a = account->Dir(u"A");
  EXPECT_EQ(List(*a), (Listing{{"f1", 10}, {"f2", 20}}));
  // Times come in milliseconds.
  std::unique_ptr<i_dir::iterator> it(a->GetIterator());
  ASSERT_TRUE(it);
  // The tolerance is one hour in milliseconds; a time given in seconds or microseconds would miss
  // it by far.
  const int64_t now = Network::Storage::GetTimeMs();
  EXPECT_LT(std::llabs(it->GetModificationTime() - now), 3600000);
  EXPECT_EQ(it->GetAllocatedSize(), 4096u);  // the simulator's blocks
  // An entry opens by iterator and by identifier.
  std::unique_ptr<ri_file> by_entry(a->OpenI(it.get(), true));
  ASSERT_TRUE(by_entry);
  EXPECT_EQ(ReadAll(*by_entry), Pattern(10));
  // The identifier carries the whole path, so the root can open a file that was listed through box
  // A.
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  ASSERT_TRUE(id);
  std::unique_ptr<ri_file> by_id(root->OpenI(id.get(), true));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Size(), 10);
  // The listing holds the state: it goes on without its directory.
  a.reset();
  it->Next();
  EXPECT_EQ(U8(it->GetName()), "f2");
  it->Next();
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  // Past the end the accessors still answer, with null for the name and the identifier, so callers
  // should test the iterator's error before using them.
  EXPECT_EQ(it->GetName(), nullptr);
  EXPECT_EQ(it->GetFileType(), 137u);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
}

TEST_F(StorageDirTest, EmptyListingIsAnIteratorAtItsEnd) {
  Start();
  auto box = account->Dir(u"nothing");
  // An empty box is no failure: the end is recorded in the iterator and the directory stays
  // without an error. A null iterator is kept for listings that fail.
  std::unique_ptr<i_dir::iterator> it(box->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_FALSE(box->InError());
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  EXPECT_EQ(it->GetName(), nullptr);
}

TEST_F(StorageDirTest, NamedEntriesAreLookedUp) {
  Start();
  Put(u"/A/f1", Pattern(10));
  Put(u"/B/g", Pattern(30));
  auto root = account->Root();
  auto a = account->Dir(u"A");
  std::unique_ptr<i_dir::iterator> it(a->GetIterator(u"f1"));
  ASSERT_TRUE(it) << std::hex << a->error.Code();
  EXPECT_EQ(U8(it->GetName()), "f1");
  EXPECT_EQ(it->Size(), 10u);
  it->Next();  // one entry only
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  // A missing file: the gateway's answer, converted.
  it.reset(a->GetIterator(u"missing"));
  EXPECT_FALSE(it);
  EXPECT_EQ(Chain(a->error), (std::vector<Common::ErrorCode>{kFileNotFound, 0x980028}));
  // Boxes are looked up in the root's listing.
  it.reset(root->GetIterator(u"B"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->GetFileType(), kFileTypeDirectory);
  it.reset(root->GetIterator(u"A"));
  ASSERT_TRUE(it);
  it->Next();  // the root's named iterator pages on through the root's listing
  EXPECT_EQ(U8(it->GetName()), "B");
  it.reset(root->GetIterator(u"Z"));
  EXPECT_FALSE(it);
  // The chain has a single code because the box was merely absent from the listing; a missing file
  // also carries the gateway's status as its cause.
  EXPECT_EQ(Chain(root->error), (std::vector<Common::ErrorCode>{kFileNotFound}));
  // The directories describe themselves.
  it.reset(root->GetSelfIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(U8(it->GetName()), "/");
  EXPECT_EQ(it->GetFileType(), kFileTypeDirectory);
  EXPECT_EQ(it->Size(), 0u);
  it.reset(a->GetSelfIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(U8(it->GetName()), "A");
  EXPECT_EQ(it->GetFileType(), kFileTypeDirectory);
}

// Listed names are entries of one directory: a name that would reach
// another path (a separator, "." or "..") is left out.
TEST_F(StorageDirTest, ListedNamesThatAreNoSingleComponentAreLeftOut) {
  Start();
  // One ordinary file keeps the expected listing from being empty, so leaving out the bad names
  // cannot be confused with listing nothing.
  Put(u"/A/f1", "x");
  Raw(CreateRequest("../../B/evil", "A"));
  Raw(CreateRequest("x/y", "A"));
  Raw(CreateRequest("..", "A"));
  // Here the box name is the bad part, so it is the root's listing that has to leave it out.
  Raw(CreateRequest("f", "A/../B"));
  auto a = account->Dir(u"A");
  EXPECT_EQ(List(*a), (Listing{{"f1", 1}}));
  EXPECT_EQ(List(*account->Root()), (Listing{{"A", -128}}));
}

TEST_F(StorageDirTest, FilesAreRenamedMovedAndRemoved) {
  Start();
  Put(u"/A/f1", Pattern(10));
  Put(u"/A/f2", Pattern(20));
  auto a = account->Dir(u"A");
  a->Rename(u"f1", u"f3");
  EXPECT_FALSE(a->InError()) << std::hex << a->error.Code();
  // Into another box, keeping the name: a box path names only the suffix.
  a->Rename(u"f3", u"/B");
  EXPECT_FALSE(a->InError()) << std::hex << a->error.Code();
  a->Rename(u"f2", u"/B/f4");
  EXPECT_FALSE(a->InError()) << std::hex << a->error.Code();
  EXPECT_EQ(List(*account->Dir(u"B")), (Listing{{"f3", 10}, {"f4", 20}}));
  EXPECT_EQ(List(*a), Listing{});
  // The count is taken before the refused renames and compared after them, which proves that each
  // was turned down locally without a RenameFile request.
  const int renames = sim->Stat("method.RenameFile");
  struct Case {
    const char16_t *from, *to;
    Common::ErrorCode code;
  } cases[] = {
      {u"/B/f3", u"/B/f3", kFileRenameError},   // same name and suffix
      {u"/B/f3", u"/B", kFileRenameError},      // the same, by its box
      {u"/B/f3", u"/x/y/z", kFileRenameError},  // target means nothing
      {u"/B", u"/C", kFileNotSupported},        // a box is no file
      {u"/x/y/z", u"/B/q", kFileNotFound},
  };
  auto root = account->Root();
  for (const Case& c : cases) {
    root->Rename(c.from, c.to);
    EXPECT_EQ(root->error.Code(), c.code) << U8(c.from) << " " << U8(c.to);
  }
  EXPECT_EQ(sim->Stat("method.RenameFile"), renames);
  auto b = account->Dir(u"B");
  b->Remove(u"f3");
  EXPECT_FALSE(b->InError());
  b->Remove(u"f3");
  EXPECT_EQ(Chain(b->error), (std::vector<Common::ErrorCode>{kFileNotFound, 0x980028}));
  // A box cannot be removed as if it were a file, and the listing afterwards shows that its
  // content is untouched.
  root->Remove(u"B");
  EXPECT_EQ(root->error.Code(), kFileDeleteError);
  EXPECT_EQ(List(*b), (Listing{{"f4", 20}}));
}

TEST_F(StorageDirTest, OpeningAFileNamesAFileNotABox) {
  Start();
  auto root = account->Root();
  // The code depends on the operation as well as the path: the same "/a/b/c" gives a create error
  // from Create and not found from OpenIO.
  std::unique_ptr<rio_file> f(root->Create(u"box", true, nullptr));
  EXPECT_FALSE(f);
  EXPECT_EQ(root->error.Code(), kFileNotSupported);
  f.reset(root->Create(u"/a/b/c", true, nullptr));
  EXPECT_FALSE(f);
  EXPECT_EQ(root->error.Code(), kFileCreateError);
  f.reset(root->OpenIO(u"/a/b/c", true));
  EXPECT_FALSE(f);
  EXPECT_EQ(root->error.Code(), kFileNotFound);
  std::unique_ptr<ro_file> o(root->OpenO(u"box", true));
  EXPECT_FALSE(o);
  EXPECT_EQ(root->error.Code(), kFileOpenError);
  // Listing a path that means nothing.
  std::unique_ptr<PosixDir> deep(root->OpenDir(u"a/b/c"));
  ASSERT_TRUE(deep);
  std::unique_ptr<i_dir::iterator> it(deep->GetIterator());
  EXPECT_FALSE(it);
  EXPECT_EQ(deep->error.Code(), kFileNotFound);
}

TEST_F(StorageDirTest, QuotaGivesTotalFreeAndAvailableBytes) {
  // Total is the larger of hard limit and usage, free is total minus usage, and available is soft
  // limit minus usage, not below 0: 100, 80 and 50 give 100, 50 and 30. Limits are capped at
  // 0x7FFFFFFFFFFFFFFF before subtracting. The last two usages exceed that cap, so the call fails
  // and sets all three outputs to all ones.
  struct Case {
    const char* hard;
    const char* soft;
    const char* current;
    uint64_t total, free, available;
    Common::ErrorCode code;
  } cases[] = {
      {"100", "80", "90", 100, 10, 0, 0},
      {"100", "80", "150", 150, 0, 0, 0},
      {"100", "80", "50", 100, 50, 30, 0},
      {"18446744073709551615", "18446744073709551615", "5", 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFA,
       0x7FFFFFFFFFFFFFFA, 0},
      {"100", "80", "9223372036854775807", 0x7FFFFFFFFFFFFFFF, 0, 0, 0},
      {"100", "80", "18446744073709551615", ~0ull, ~0ull, ~0ull, kFileNotSupported},
      {"100", "80", "18446744073709551614", ~0ull, ~0ull, ~0ull, kFileNotSupported},
  };
  for (const Case& c : cases) {
    Start({"--quota-data-hard", c.hard, "--quota-data-soft", c.soft, "--quota-data-current",
           c.current});
    auto root = account->Root();
    // No case expects 1, so an output that the call leaves untouched shows up as a mismatch.
    uint64_t total = 1, free = 1, available = 1;
    root->GetDriveSize(total, free, available);
    EXPECT_EQ(root->error.Code(), c.code) << c.current;
    EXPECT_EQ(total, c.total) << c.current;
    EXPECT_EQ(free, c.free) << c.current;
    EXPECT_EQ(available, c.available) << c.current;
    // Start replaces the simulator before the account, so both are dropped here in the right
    // order; otherwise the old account would outlive its simulator.
    account.reset();
    sim.reset();
  }
}

TEST_F(StorageDirTest, EnterpriseListingsUseTheBoxPrefix) {
  ClientInfo info;
  // The brand is the client's side of the layout and the option below is the simulator's. The
  // listings must show plain box names, without the brand.
  info.brand = u"1234";
  Start({"--layout", "enterprise"}, info);
  Put(u"/team/f1", Pattern(10));
  Put(u"/other/g", Pattern(20));
  EXPECT_EQ(List(*account->Root()), (Listing{{"other", -128}, {"team", -128}}));
  EXPECT_EQ(List(*account->Dir(u"team")), (Listing{{"f1", 10}}));
}

TEST_F(StorageDirTest, AdministratorPathsAreFullNames) {
  ClientInfo info;
  info.admin = true;
  Start({"--layout", "admin"}, info);
  Put(u"/B#A::X::/f1", Pattern(10));
  Put(u"/B#A::X::/f2", Pattern(20));
  Put(u"/B#A::Y::/g", Pattern(30));
  // The two boxes differ only in X against Y, so the listing has to match the whole box name to
  // leave out "g".
  auto box = account->Dir(u"B#A::X::");
  EXPECT_EQ(List(*box), (Listing{{"f1", 10}, {"f2", 20}}));
  // No path is a directory to the administrator: named entries are files.
  std::unique_ptr<i_dir::iterator> it(box->GetIterator(u"f2"));
  ASSERT_TRUE(it) << std::hex << box->error.Code();
  EXPECT_EQ(it->Size(), 20u);
}

}  // namespace
