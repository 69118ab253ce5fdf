// The memory directory of the lock journals: entries, listings, handles
// on shared files and whole-file locks.
#include "tool/memory_dir.h"

#include <gtest/gtest.h>

#include "file/dir_iterator.h"
#include "online_test_util.h"

namespace {

using namespace online_test;

// Walks the iterator until it goes into error, because reaching the end is itself reported as an
// error, kFileEndOfFile. The check after the loop makes a stop for another reason fail the test
// instead of passing as a short list. On an empty directory the iterator starts in error, so the
// result is empty.
std::vector<std::u16string> List(rio_dir& dir) {
  std::vector<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  while (!it->InError()) {
    names.push_back(it->GetName());
    it->Next();
  }
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  return names;
}

TEST(MemoryDir, ListsInCodeUnitOrder) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  EXPECT_TRUE(List(*dir).empty());
  // Creation order differs from the expected order on purpose: "B" (0x42) sorts before "a" (0x61),
  // "a" before the longer "ab", and 0xFFFF, the largest code unit, comes last. Deleting the
  // returned handle leaves the entry in the directory.
  for (const char16_t* name : {u"b", u"\uFFFFz", u"a", u"ab", u"B"})
    delete dir->Create(name, false, nullptr);
  EXPECT_EQ(List(*dir), (std::vector<std::u16string>{u"B", u"a", u"ab", u"b", u"\uFFFFz"}));
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  EXPECT_EQ(it->GetFileType(), kFileTypeRegular);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
  EXPECT_EQ(it->TakeError().Code(), kFileNotSupported);
}

TEST(MemoryDir, HandlesShareTheFileAndCreateReplacesIt) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  std::unique_ptr<rio_file> first(dir->Create(u"journal", false, nullptr));
  Write(*first, "line 1\n", 7);
  std::unique_ptr<rio_file> second(dir->OpenIO(u"journal", true));
  ASSERT_NE(second, nullptr);
  // One file, one position: the second handle stands where the first wrote.
  EXPECT_EQ(second->SeekRel(0), 7);
  // Without this the read would start at position 7, the end of the data, and return nothing.
  second->Rewind();
  EXPECT_EQ(ReadAll(*second), "line 1\n");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  EXPECT_EQ(it->Size(), 7u);
  std::unique_ptr<ri_file> by_entry(dir->OpenI(it.get(), true));
  // The handle opened through the iterator's entry shares the position too, and the read before it
  // left that at the end.
  by_entry->Rewind();
  EXPECT_EQ(ReadAll(*by_entry), "line 1\n");

  // Create on a name in use puts a new, empty file under it, so a later open finds size 0.
  std::unique_ptr<rio_file> fresh(dir->Create(u"journal", false, nullptr));
  std::unique_ptr<rio_file> reopened(dir->OpenIO(u"journal", true));
  EXPECT_EQ(reopened->Size(), 0);
  EXPECT_EQ(first->Size(), 7);  // the old handles keep the old file
}

TEST(MemoryDir, LocksAreWholeFileFlagsSeenByEveryHandle) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  std::unique_ptr<rio_file> a(dir->Create(u"f", false, nullptr));
  std::unique_ptr<rio_file> b(dir->OpenIO(u"f", true));
  a->LockExclusive(0, 1, true);
  EXPECT_FALSE(a->InError());
  // The lock records no owner: even the handle that holds it is refused a second exclusive lock.
  a->LockExclusive(0, 1, false);
  EXPECT_EQ(a->TakeError().Code(), kFileLockFailed);
  b->LockShared(0, 1, false);
  EXPECT_EQ(b->TakeError().Code(), kFileLockFailed);
  b->LockExclusive(0, 1, false);
  EXPECT_EQ(b->TakeError().Code(), kFileLockFailed);
  // Any handle's Unlock releases, and the shared file never keeps a failure.
  b->Unlock(0, 1);
  EXPECT_FALSE(b->InError());
  b->LockShared(0, 1, false);
  a->LockShared(0, 1, false);
  EXPECT_FALSE(a->InError() || b->InError());
  // Shared locks coexist with each other, but either one blocks an exclusive lock, also for a
  // handle that holds a shared one.
  a->LockExclusive(0, 1, false);
  EXPECT_EQ(a->TakeError().Code(), kFileLockFailed);
  // Shared locks are not counted: two were taken, by b and by a, and this single Unlock clears
  // both, so the exclusive lock that follows succeeds.
  b->Unlock(0, 1);
  a->LockExclusive(0, 1, false);
  EXPECT_FALSE(a->InError());
  // Destroying the locking handle does not release the lock.
  a.reset();
  std::unique_ptr<rio_file> c(dir->OpenIO(u"f", true));
  c->LockShared(0, 1, false);
  EXPECT_EQ(c->TakeError().Code(), kFileLockFailed);
}

TEST(MemoryDir, HandlesOnOneTable) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  // "." yields a second handle, owned by the caller, on the same table: a file created through
  // either shows up in both.
  std::unique_ptr<rio_dir> self(dir->OpenDir(u"."));
  ASSERT_NE(self, nullptr);
  delete dir->Create(u"one", false, nullptr);
  delete self->Create(u"two", false, nullptr);
  EXPECT_EQ(List(*self), (std::vector<std::u16string>{u"one", u"two"}));
  // The table lives on with the other handle.
  dir.reset();
  EXPECT_EQ(List(*self), (std::vector<std::u16string>{u"one", u"two"}));
}

TEST(MemoryDir, RemoveAndRename) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  std::unique_ptr<rio_file> f(dir->Create(u"old", false, nullptr));
  Write(*f, "x", 1);
  dir->Remove(u"absent");
  EXPECT_FALSE(dir->InError());
  // Renaming a name to itself must keep the entry; removing the target first would lose the file.
  dir->Rename(u"old", u"old");
  EXPECT_EQ(List(*dir), std::vector<std::u16string>{u"old"});
  delete dir->Create(u"new", false, nullptr);
  // The target exists and is replaced. Size 1 afterwards shows that "new" now holds the file
  // written as "old", not the empty one created under that name.
  dir->Rename(u"old", u"new");
  EXPECT_EQ(List(*dir), std::vector<std::u16string>{u"new"});
  std::unique_ptr<rio_file> renamed(dir->OpenIO(u"new", false));
  EXPECT_EQ(renamed->Size(), 1);
  // A missing source is an error for Rename, whereas Remove of an absent name is not.
  dir->Rename(u"gone", u"x");
  EXPECT_EQ(dir->TakeError().Code(), kFileNotFound);
  EXPECT_EQ(dir->OpenIO(u"gone", false), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), kFileNotFound);
  dir->Remove(u"new");
  EXPECT_TRUE(List(*dir).empty());
  EXPECT_EQ(renamed->Size(), 1);  // the handle keeps the file
}

TEST(MemoryDir, AnIteratorSurvivesRemovalsAndItsTable) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  for (const char16_t* name : {u"a", u"b", u"c"}) delete dir->Create(name, false, nullptr);
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  EXPECT_EQ(std::u16string(it->GetName()), u"a");
  dir->Remove(u"a");
  dir->Remove(u"b");
  // The iterator still stands on the removed "a", whose size now reads as 0. Next then goes to the
  // following name still present, skipping the removed "b".
  EXPECT_EQ(it->Size(), 0u);
  it->Next();
  EXPECT_EQ(std::u16string(it->GetName()), u"c");
  dir.reset();
  it->Next();
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  // Compared as a pointer, since building a string from the null name past the end would be
  // undefined.
  EXPECT_EQ(it->GetName(), nullptr);
}

TEST(MemoryDir, UnsupportedOperations) {
  std::unique_ptr<rio_dir> dir = Tool::CreateMemoryDir();
  const char16_t* path = u"a/b";
  struct {
    const char* what;
    // CreateDir and RemoveDir have no result to compare, so their entries return true and only the
    // error check in the loop tests them.
    std::function<bool()> call;  // true when the result is the refusal value
  } cases[] = {
      {"OpenDir other", [&] { return dir->OpenDir(u"sub") == nullptr; }},
      {"OpenDirOfFile", [&] { return dir->OpenDirOfFile(path) == nullptr; }},
      {"GetIterator by name", [&] { return dir->GetIterator(u"a") == nullptr; }},
      {"GetSelfIterator", [&] { return dir->GetSelfIterator() == nullptr; }},
      {"CompareDir", [&] { return dir->CompareDir(dir.get()) == 2; }},
      {"CompareIDs", [&] { return dir->CompareIDs(nullptr, nullptr) == 0; }},
      {"CreateDir",
       [&] {
         dir->CreateDir(u"d", nullptr);
         return true;
       }},
      {"RemoveDir",
       [&] {
         dir->RemoveDir(u"d");
         return true;
       }},
      {"OpenIO by identifier",
       [&] { return dir->OpenIO(static_cast<file_identifier*>(nullptr), false) == nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(dir->TakeError().Code(), kFileNotSupported);
  }
}

}  // namespace
