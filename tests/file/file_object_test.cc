// The error slot, IOCTL, the exact-transfer helpers and the defaults of the
// file, directory and iterator interfaces.
#include "file/file_object.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_file.h"
#include "file/dir.h"
#include "file/dir_iterator.h"
#include "file/file.h"
#include "null_dir.h"

namespace {

TEST(FileErrorTest, CodesCarryTheirFixedMessages) {
  struct Case {
    Common::ErrorCode code;
    const char16_t* message;
  } cases[] = {
      {0x40001, u"Error occurred while reading the file."},
      {0x40002, u"The end of the file has been reached."},
      {0x40004, u"The disk is full."},
      {0x4000E, u"The operation is not supported."},
      {0x40013, u"The file (folder) already exists."},
      {0x40017, u"Failed to lock the file."},
      {0x4001F, u"Invalid usage."},
      {0x40023, u"Security error occurred while opening the file for writing."},
  };
  for (const Case& c : cases) {
    // The code alone selects the text; OV_PLACE only adds where the error arose.
    Common::Error e = MakeFileError(c.code, OV_PLACE("Test"));
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Text(), c.message) << std::hex << c.code;
  }
  // Numbers the module does not use have no message.
  EXPECT_EQ(FileErrorMessage(0x40016), nullptr);
  // This number directly follows 0x40023, the highest in the table above, so it tests the upper
  // bound of the lookup.
  EXPECT_EQ(FileErrorMessage(0x40024), nullptr);
}

TEST(IoctlTest, CodesAreFourLettersFirstLowest) {
  // The first letter goes into the lowest byte: G, U, F, L are 47, 55, 46, 4C in hex, which gives
  // 0x4C465547.
  EXPECT_EQ(IoctlCode::GUFL, 0x4C465547u);
  EXPECT_EQ(MakeIoctlCode("GVIN"), 0x4E495647u);
}

TEST(IoctlTest, UnknownCodeStoresNotSupportedUnlessInError) {
  FakeFile f;
  IoctlRequest request{IoctlCode::NCDR};
  f.IOCTL(&request);
  ASSERT_EQ(f.error.Code(), 0x4000Eu);
  EXPECT_EQ(f.error.Text(), u"The operation is not supported.");
  // The error records the function that stored it, here the default IOCTL itself.
  EXPECT_STREQ(f.error.Record()->function, "IOCTL");

  // A file already in error keeps its error.
  FakeFile g;
  g.SetFileError(kFileReadError, OV_PLACE("Test"));
  g.IOCTL(&request);
  EXPECT_EQ(g.error.Code(), 0x40001u);

  // The code is compared as 64 bits: upper bytes set match nothing.
  FakeFile h;
  // The value is 0x14C465547. Cut to 32 bits it would equal GUFL, so this catches a comparison
  // that narrows the code.
  IoctlRequest wide{IoctlCode::GUFL | (1ull << 32)};
  h.IOCTL(&wide);
  EXPECT_EQ(h.error.Code(), 0x4000Eu);
}

TEST(FileObjectTest, TakeErrorEmptiesTheSlot) {
  FakeFile f;
  EXPECT_TRUE(f.TakeError().Empty());
  EXPECT_FALSE(f.InError());

  f.SetFileError(kFileWriteError, OV_PLACE("Test"));
  // Taking moves the error out: the caller gets the code, and the object counts as free of errors
  // from then on.
  Common::Error taken = f.TakeError();
  EXPECT_EQ(taken.Code(), 0x40003u);
  EXPECT_FALSE(f.InError());
  EXPECT_TRUE(f.TakeError().Empty());  // a second take means success
}

TEST(FileObjectTest, NewErrorReplacesTheOldWithoutKeepingItAsCause) {
  FakeFile f;
  f.SetFileError(kFileReadError, OV_PLACE("Test"));
  f.SetFileError(kFileWriteError, OV_PLACE("Test"));
  EXPECT_EQ(f.error.Code(), 0x40003u);
  // The first error is lost altogether; it is not linked behind the second one.
  EXPECT_TRUE(f.error.Cause().Empty());
}

TEST(ExactTransferTest, ShortTransfersBecomeEndOfFileOrDiskFull) {
  char buffer[16];
  FakeFile f;
  f.content = "abcd";
  // A request for zero bytes is complete at once and must not be taken for the end of the file.
  Read(f, buffer, 0);
  EXPECT_FALSE(f.InError());

  Read(f, buffer, 10);  // 4 bytes left
  // The four bytes that were there have been consumed, so a caller that sees the end-of-file error
  // must not expect the old position.
  EXPECT_EQ(f.position, 4);
  ASSERT_EQ(f.error.Code(), 0x40002u);
  EXPECT_EQ(f.error.Text(), u"The end of the file has been reached.");
  EXPECT_STREQ(f.error.Record()->function, "Read");

  // The plain read reports the short count and stores nothing.
  FakeFile g;
  g.content = "abcd";
  // Starts at a value the read cannot return, so the check proves that the count was written.
  uint64_t count = 99;
  g.Read(buffer, 10, count);
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(g.InError());

  FakeFile w;
  // The fake accepts 3 of the 10 bytes without an error of its own, and the helper turns the
  // shortfall into "disk full".
  w.write_limit = 3;
  Write(w, "0123456789", 10);
  ASSERT_EQ(w.error.Code(), 0x40004u);
  EXPECT_EQ(w.error.Text(), u"The disk is full.");
  EXPECT_STREQ(w.error.Record()->function, "Write");

  // A failure of the operation itself is kept as it is.
  FakeFile r;
  r.content = "abcd";
  r.fail_read = true;
  // The transfer is short here as well, but the error already stored wins over end of file.
  Read(r, buffer, 10);
  EXPECT_EQ(r.error.Code(), 0x40001u);
}

TEST(FileDefaultsTest, SizeKeepsThePositionAndLocksAreNotSupported) {
  FakeFile f;
  f.content = std::string(100, 'x');
  f.Seek(42);
  EXPECT_EQ(f.Size(), 100);
  // Size may move the position to find the end, but it has to put it back: 42 before, 42 after.
  EXPECT_EQ(f.position, 42);
  f.Rewind();
  EXPECT_EQ(f.position, 0);

  // The lambdas capture nothing, so they convert to plain function pointers and fit in one table.
  struct Lock {
    const char* function;
    void (*call)(FakeFile&);
  } locks[] = {
      {"LockShared", [](FakeFile& x) { x.LockShared(0, 10, false); }},
      {"LockExclusive", [](FakeFile& x) { x.LockExclusive(0, 10, true); }},
      {"Unlock", [](FakeFile& x) { x.Unlock(0, 10); }},
  };
  for (const Lock& l : locks) {
    FakeFile clean;
    l.call(clean);
    EXPECT_EQ(clean.error.Code(), 0x4000Eu) << l.function;
    EXPECT_STREQ(clean.error.Record()->function, l.function);
    FakeFile failed;
    // A file already in error keeps that error, so a lock call after a failed read cannot hide the
    // cause.
    failed.SetFileError(kFileReadError, OV_PLACE("Test"));
    l.call(failed);
    EXPECT_EQ(failed.error.Code(), 0x40001u) << l.function;
  }
}

// The least a directory must implement; OpenDir(".") opens the directory
// anew, as OpenSelf asks.
class MinimalDir : public NullDir {
 public:
  // Counts how often "." was opened, which shows whether a default really went through OpenDir.
  int opened_self = 0;
  using NullDir::OpenDir;
  // Any name but "." gives null and stores no error. Success clears the slot, and the new
  // directory belongs to the caller.
  rio_dir* OpenDir(const char16_t* name) override {
    if (std::u16string(name) != u".") return nullptr;
    ++opened_self;
    error = Common::NoError();
    return new MinimalDir;
  }
};

// An identifier with a visible value, so a test can tell that a clone carries the same content in
// a different object.
class NumberId : public file_identifier {
 public:
  explicit NumberId(int v) : value(v) {}
  NumberId* Clone() const override { return new NumberId(value); }
  int value;
};

TEST(DirDefaultsTest, UnsupportedOperationsReplaceWhateverTheSlotHeld) {
  struct Case {
    const char* function;
    void (*call)(MinimalDir&);
  } cases[] = {
      {"OpenSpecialDir", [](MinimalDir& d) { EXPECT_EQ(d.OpenSpecialDir(150), nullptr); }},
      {"IOCTL",
       [](MinimalDir& d) {
         IoctlRequest r{IoctlCode::LGNI};
         d.IOCTL(&r);
       }},
      {"EnableNotification", [](MinimalDir& d) { d.EnableNotification(nullptr); }},
      {"GetDriveSize",
       [](MinimalDir& d) {
         // The outputs start at nonzero values, so a sum of 0 shows that the call cleared them
         // despite failing.
         uint64_t total = 1, free = 2, available = 3;
         d.GetDriveSize(total, free, available);
         EXPECT_EQ(total + free + available, 0u);
       }},
      {"CreateHardLink", [](MinimalDir& d) { d.CreateHardLink(u"a", u"b"); }},
      {"CreateSymLink", [](MinimalDir& d) { d.CreateSymLink(u"a", u"b"); }},
      {"SetAccessRights", [](MinimalDir& d) { d.SetAccessRights(u"a", AccessRights{}); }},
      {"SetDOSAttributes", [](MinimalDir& d) { d.SetDOSAttributes(u"a", 0x10); }},
      {"SetUnixPermissions", [](MinimalDir& d) { d.SetUnixPermissions(u"a", 0644); }},
      {"SetUnixOwner", [](MinimalDir& d) { d.SetUnixOwner(u"a", 0, 0); }},
      {"CreateDeviceNode",
       [](MinimalDir& d) { d.CreateDeviceNode(u"a", kFileTypeFifo, 0600, 0, 0); }},
  };
  for (const Case& c : cases) {
    MinimalDir d;
    // The slot starts with a read error, and the directory defaults overwrite it. This differs
    // from the file side, where IOCTL and the lock calls keep an earlier error.
    d.SetFileError(kFileReadError, OV_PLACE("Test"));
    c.call(d);
    EXPECT_EQ(d.error.Code(), 0x4000Eu) << c.function;
    EXPECT_STREQ(d.error.Record()->function, c.function);
    EXPECT_TRUE(d.error.Cause().Empty()) << c.function;
  }
}

TEST(DirDefaultsTest, PlainAnswers) {
  MinimalDir d;
  EXPECT_EQ(d.GetMediaKind(), backupmedia::kMediaOther);
  EXPECT_TRUE(d.IsPathSeparator(u'/'));
  EXPECT_TRUE(d.IsPathSeparator(u'\\'));
  EXPECT_FALSE(d.IsPathSeparator(u':'));
  // Both slashes are accepted as separators, but the backslash is the one reported.
  EXPECT_EQ(d.GetPathSeparator(), u'\\');
  EXPECT_FALSE(d.IsCaseSensitive());
  EXPECT_EQ(d.GetPath(), nullptr);
  d.CheckForChanges();
  EXPECT_FALSE(d.InError());

  char16_t label[4] = {u'x', u'y', 0, 0};
  // With a size of 0 not even a terminator may be written, yet the error is stored. With room for
  // 4 units the label becomes an empty string.
  d.GetVolumeLabel(label, 0);  // no room: untouched
  EXPECT_EQ(label[0], u'x');
  EXPECT_EQ(d.error.Code(), 0x4000Eu);
  d.GetVolumeLabel(label, 4);
  EXPECT_EQ(label[0], 0);

  // OpenSelf and the narrowed forms come from OpenDir.
  std::unique_ptr<rio_dir> self(d.OpenSelf());
  ASSERT_NE(self, nullptr);
  std::unique_ptr<ro_dir> o(d.OpenDirO(u"."));
  EXPECT_NE(o, nullptr);
  // OpenSelf and OpenDirO each ended in one OpenDir(".") call.
  EXPECT_EQ(d.opened_self, 2);
}

TEST(DirDefaultsTest, ResolveSymLinksReopensAndClones) {
  MinimalDir d;
  NumberId id(7);
  auto [dir, copy] = d.ResolveSymLinks(&id);
  std::unique_ptr<i_dir> dir_owner(dir);
  // Both results belong to the caller. The owners are set up before the assertions, since a
  // failing ASSERT leaves the function and would leak them.
  std::unique_ptr<file_identifier> copy_owner(copy);
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &id);
  EXPECT_EQ(static_cast<NumberId*>(copy)->value, 7);

  // Without an identifier there is nothing to clone, but the directory is still opened anew.
  auto [dir2, none] = d.ResolveSymLinks(nullptr);
  std::unique_ptr<i_dir> dir2_owner(dir2);
  EXPECT_NE(dir2, nullptr);
  EXPECT_EQ(none, nullptr);
}

// Supplies just enough for one entry; Next reports the end as an end-of-file error, so the
// remaining answers in the test come from the base class.
class OneEntry : public i_dir::iterator {
 public:
  void Next() override { SetFileError(kFileEndOfFile, OV_PLACE("Next")); }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u"entry"; }
  uint64_t Size() override { return 12; }
  FileType GetFileType() override { return kFileTypeRegular; }
};

TEST(IteratorDefaultsTest, DefaultsStoreNothing) {
  OneEntry it;
  EXPECT_EQ(it.GetShortName(), nullptr);
  EXPECT_EQ(std::u16string(it.GetLongName()), u"entry");
  // The allocated size falls back to Size(), 12 here, just as the long name falls back to
  // GetName().
  EXPECT_EQ(it.GetAllocatedSize(), 12u);
  EXPECT_EQ(it.GetModificationTime(), 0);
  EXPECT_EQ(it.GetChangeTime(), 0);
  EXPECT_EQ(it.GetCreationTime(), 0);
  EXPECT_EQ(it.GetAccessTime(), 0);
  // -1 marks attributes, permissions and owners that are not available, as 0 would be a valid
  // value for them.
  EXPECT_EQ(it.GetDOSAttributes(), -1);
  EXPECT_EQ(it.GetUnixPermissions(), -1);
  EXPECT_FALSE(it.IsHidden());
  EXPECT_EQ(it.GetUnixUser(), -1);
  EXPECT_EQ(it.GetUnixGroup(), -1);
  EXPECT_EQ(it.GetLinkCount(), 1u);
  EXPECT_EQ(it.GetDeviceMajor(), 0u);
  EXPECT_EQ(it.GetDeviceMinor(), 0u);
  EXPECT_EQ(it.GetFileId(), 0u);
  EXPECT_EQ(it.GetSymLinkTarget(), nullptr);
  // Getters without data answer with a default and leave the slot empty, so a caller need not
  // check for an error after each one.
  EXPECT_FALSE(it.InError());
  it.Next();
  EXPECT_EQ(it.error.Code(), 0x40002u);
  // A link to a directory counts as a directory, while a plain symbolic link does not.
  EXPECT_TRUE(IsDirectoryType(kFileTypeDirSymLink));
  EXPECT_FALSE(IsDirectoryType(kFileTypeSymLink));
}

}  // namespace
