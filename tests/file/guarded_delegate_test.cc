// Guarded delegates: the error move after every passed call (also when the
// wrapped call throws), the null holder, CallInner's usage error, ThrowIfError.
#include "file/guarded_delegate.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "fake_file.h"

namespace {

using FileManagement::RIFileDelegate;
using FileManagement::RioFileDelegateTemplate;
using FileManagement::Traits::Reference;

using OwningRI = RIFileDelegate<Reference<ri_file, 0>>;
using SharedRI = RIFileDelegate<Reference<ri_file, 1>>;
using OwningRio = RioFileDelegateTemplate<Reference<rio_file, 0>>;
using SharedRio = RioFileDelegateTemplate<Reference<rio_file, 1>>;

TEST(GuardedDelegateTest, FailedReadMovesAndBlocksUntilTaken) {
  auto inner = std::make_shared<FakeFile>();
  inner->content = "abcdef";
  inner->fail_read = true;
  SharedRI d(inner);
  char buffer[3];
  uint64_t count = 9;
  d.Read(buffer, 3, count);
  // The count is reset from 9 to 0 even on failure, and the error has moved from the wrapped file
  // to the delegate.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.error.Code(), 0x40001u);
  EXPECT_FALSE(inner->InError());

  // The fake counts its calls. With the failure switched off, an unchanged count shows that the
  // delegate's own error blocks the calls, not the file.
  int calls = inner->calls;
  inner->fail_read = false;
  d.Read(buffer, 3, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.Seek(2), 0);
  EXPECT_EQ(inner->calls, calls);

  // Taking the error opens the delegate again. The seek to 2 then makes a read of 3 return "cde"
  // from "abcdef".
  d.TakeError();
  EXPECT_EQ(d.Seek(2), 2);
  d.Read(buffer, 3, count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  EXPECT_EQ(d.Size(), 6);
}

TEST(GuardedDelegateTest, NullHolderAnswersNotSupported) {
  OwningRio d(nullptr);
  uint64_t count = 4;
  d.Write("abc", 3, count);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(d.error.Code(), 0x4000Eu);
  EXPECT_EQ(d.error.Text(), u"The operation is not supported.");
  // The error is stored by the destructor of a helper object, so the record names that and not
  // Write.
  EXPECT_STREQ(d.error.Record()->function, "~ErrorHelper");
  // The next operation returns at once.
  Common::Error first = d.error;
  EXPECT_EQ(d.Seek(5), 0);
  // Comparing the records, not just the codes, shows that the old error stayed and was not
  // replaced by an equal one.
  EXPECT_EQ(d.error.Record(), first.Record());
  d.TakeError();
  // Taking the error does not cure the null holder: the next operation stores the same code again.
  EXPECT_EQ(d.Size(), 0);
  EXPECT_EQ(d.error.Code(), 0x4000Eu);
}

TEST(GuardedDelegateTest, UnknownIoctlOfTheWrappedFileLandsInTheDelegate) {
  OwningRI d(std::make_unique<FakeFile>());
  IoctlRequest request{IoctlCode::LGNI};
  d.IOCTL(&request);
  EXPECT_EQ(d.error.Code(), 0x4000Eu);
  EXPECT_STREQ(d.error.Record()->function, "IOCTL");
  // The wrapped file stored the error, but it must not stay there, or it would still be in error
  // after the delegate's was taken.
  EXPECT_FALSE(d.GetObject()->InError());
}

// A file whose Seek throws after storing an error.
class ThrowingFile : public FakeFile {
 public:
  // The error is stored before the throw, so the delegate has something to collect while the
  // exception passes through.
  int64_t Seek(int64_t) override {
    SetFileError(kFileSeekError, OV_PLACE("Seek"));
    throw std::runtime_error("seek");
  }
};

TEST(GuardedDelegateTest, ErrorMovesAlsoWhenTheWrappedCallThrows) {
  auto inner = std::make_shared<ThrowingFile>();
  SharedRio d(inner);
  // The error has to move during stack unwinding; code placed after the wrapped call would be
  // skipped.
  EXPECT_THROW(d.Seek(1), std::runtime_error);
  EXPECT_EQ(d.error.Code(), 0x40005u);
  EXPECT_FALSE(inner->InError());
}

TEST(GuardedDelegateTest, CallInnerOnADelegateInErrorIsInvalidUsage) {
  auto inner = std::make_shared<FakeFile>();
  inner->content = "0123456789";
  SharedRI d(inner);
  EXPECT_EQ(d.CallInner(&raccess_file::Seek, 4), 4);
  // The relative seek starts from the 4 set above and ends at 7, the position checked again after
  // the refused call.
  EXPECT_EQ(d.CallInner(&raccess_file::SeekRel, 3), 7);
  EXPECT_FALSE(d.InError());

  d.SetFileError(kFileReadError, OV_PLACE("Test"));
  try {
    d.CallInner(&raccess_file::Seek, 0);
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x4001Fu);
    EXPECT_EQ(e.Text(), u"Invalid usage.");
    // The delegate's earlier error becomes the cause of the thrown one, so it is not lost although
    // the slot is empty afterwards.
    EXPECT_EQ(e.Cause().Code(), 0x40001u);
  }
  EXPECT_FALSE(d.InError());  // the wrapped file's state: clean
  // Still 7, so the Seek to 0 never reached the wrapped file.
  EXPECT_EQ(inner->position, 7);

  OwningRI empty(nullptr);
  // A null holder does not throw here: the call returns 0 and stores the usual error.
  EXPECT_EQ(empty.CallInner(&raccess_file::Seek, 3), 0);
  EXPECT_EQ(empty.error.Code(), 0x4000Eu);
}

TEST(GuardedDelegateTest, OwningVariantDestroysSharedVariantReleases) {
  bool destroyed = false;
  {
    auto inner = std::make_unique<FakeFile>();
    inner->destroyed = &destroyed;
    // Ownership moves into the delegate, so the end of this block must destroy the file.
    OwningRio d(std::move(inner));
  }
  EXPECT_TRUE(destroyed);

  destroyed = false;
  auto shared = std::make_shared<FakeFile>();
  shared->destroyed = &destroyed;
  { SharedRio d(shared); }
  // The test still holds a reference, so the delegate gives up only its own.
  EXPECT_FALSE(destroyed);
}

TEST(ThrowIfErrorTest, NullCleanAndFailedObjects) {
  try {
    // The cast is needed to give the null a type. A null object is reported as a failed open,
    // 0x40007.
    FileManagement::ThrowIfError(static_cast<file_object*>(nullptr));
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40007u);
    EXPECT_EQ(e.Text(), u"Error occurred while opening the file.");
  }
  FakeFile clean;
  EXPECT_NO_THROW(FileManagement::ThrowIfError(&clean));
  EXPECT_FALSE(clean.InError());

  auto failed = std::make_unique<FakeFile>();
  failed->SetFileError(kFileWriteError, OV_PLACE("Test"));
  EXPECT_THROW(FileManagement::ThrowIfError(failed), Common::Error);
  // The error left the object with the exception, so the file can be used again after the catch.
  EXPECT_FALSE(failed->InError());
}

}  // namespace
