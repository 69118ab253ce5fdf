// Forwarding delegates: calls pass through, errors move into the delegate,
// a delegate in error forwards nothing, and a missing target is an error.
#include "file/file_delegate.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_file.h"
#include "file/dir_delegate.h"
#include "null_dir.h"

namespace {

TEST(FileDelegateTest, WrappedFailureMovesIntoTheDelegateAndStopsForwarding) {
  FakeFile inner;
  inner.content = "0123456789";
  ri_file_delegate_base d(&inner);
  char buffer[4];
  uint64_t count = 0;
  d.Read(buffer, 4, count);
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(d.InError());

  // From here the wrapped file fails on request; its error has to end up in the delegate, with the
  // count set to zero.
  inner.fail_read = true;
  d.Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.error.Code(), 0x40001u);
  EXPECT_FALSE(inner.InError());  // moved, not copied

  // FakeFile counts every operation that reaches it, so an unchanged number proves that the calls
  // below stopped in the delegate.
  int calls = inner.calls;
  // A value other than zero, to show that the delegate itself resets the count.
  count = 7;
  d.Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.Seek(3), 0);
  EXPECT_EQ(d.Size(), 0);
  EXPECT_EQ(inner.calls, calls);  // nothing reached the wrapped file

  // Taking the error out clears the delegate, and forwarding starts again.
  d.TakeError();
  inner.fail_read = false;
  EXPECT_EQ(d.Seek(3), 3);
  d.Read(buffer, 4, count);
  EXPECT_EQ(count, 4u);
  // Four bytes from position 3 of "0123456789".
  EXPECT_EQ(std::string(buffer, 4), "3456");
}

TEST(FileDelegateTest, ConstructionTakesOverAPendingError) {
  FakeFile inner;
  // The error is already there when the delegate is built. It moves over at once, so the write
  // below never reaches the file.
  inner.SetFileError(kFileOpenError, OV_PLACE("Test"));
  ro_file_delegate_base d(&inner);
  EXPECT_EQ(d.error.Code(), 0x40007u);
  EXPECT_FALSE(inner.InError());
  uint64_t count = 1;
  d.Write("x", 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(inner.calls, 0);
}

TEST(FileDelegateTest, ShortWriteAndUnknownIoctlPassThrough) {
  FakeFile inner;
  // Two of the six bytes are accepted and FakeFile reports no error of its own. The short count
  // comes back through the delegate, and the error is stored there.
  inner.write_limit = 2;
  ro_file_delegate_base d(&inner);
  Write(d, "abcdef", 6);
  EXPECT_EQ(d.error.Code(), 0x40004u);
  d.TakeError();

  // FakeFile does not override IOCTL, so the default answer for an unknown code comes back and
  // moves into the delegate.
  IoctlRequest request{IoctlCode::NCDR};
  d.IOCTL(&request);
  EXPECT_EQ(d.error.Code(), 0x4000Eu);
  EXPECT_FALSE(inner.InError());
}

TEST(FileDelegateTest, NullTargetIsNotSupported) {
  // The lambdas capture nothing and so convert to plain function pointers. Each one runs on a
  // fresh delegate without a target, so no error is left over from the case before.
  struct Case {
    const char* function;
    void (*call)(ro_file_delegate_base&);
  } cases[] = {
      {"Write",
       [](ro_file_delegate_base& d) {
         uint64_t count = 5;
         d.Write("abc", 3, count);
         EXPECT_EQ(count, 0u);
       }},
      {"Seek", [](ro_file_delegate_base& d) { EXPECT_EQ(d.Seek(10), 0); }},
      {"Size", [](ro_file_delegate_base& d) { EXPECT_EQ(d.Size(), 0); }},
      {"Truncate", [](ro_file_delegate_base& d) { d.Truncate(3); }},
      {"IOCTL",
       [](ro_file_delegate_base& d) {
         IoctlRequest r{IoctlCode::FREE};
         d.IOCTL(&r);
       }},
  };
  for (const Case& c : cases) {
    ro_file_delegate_base d(nullptr);
    c.call(d);
    EXPECT_EQ(d.error.Code(), 0x4000Eu) << c.function;
    // The error record must name the method that was called, so each forwarding method has to
    // report under its own name.
    EXPECT_STREQ(d.error.Record()->function, c.function);
  }
  rio_file_delegate_base<std::unique_ptr<rio_file>> owning(nullptr);
  char buffer[2];
  uint64_t count = 3;
  owning.Read(buffer, 2, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(owning.error.Code(), 0x4000Eu);
}

TEST(FileDelegateTest, HoldersOwnOrShareTheWrappedFile) {
  bool destroyed = false;
  {
    auto inner = std::make_unique<FakeFile>();
    inner->destroyed = &destroyed;
    // The holder takes ownership, so the file goes when the delegate does.
    ro_file_delegate_holder<std::unique_ptr<ro_file>> d(std::move(inner));
    Write(d, "abc", 3);
    EXPECT_FALSE(d.InError());
  }
  EXPECT_TRUE(destroyed);

  destroyed = false;
  auto shared = std::make_shared<FakeFile>();
  shared->destroyed = &destroyed;
  {
    // The delegate shares the file with the test: leaving the scope drops one reference, and the
    // file lives until `shared` is reset.
    rio_file_delegate_base<std::shared_ptr<rio_file>> d(shared);
    Write(d, "abcdef", 6);
    // Six bytes written leave the position at 6, and two back is 4.
    EXPECT_EQ(d.SeekRel(-2), 4);
    EXPECT_EQ(d.Size(), 6);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(shared->content, "abcdef");
  shared.reset();
  EXPECT_TRUE(destroyed);
}

// A directory whose calls are scripted: Remove of "bad" fails.
class ScriptedDir : public NullDir {
 public:
  // The counter is optional; directories made by OpenDir go without one.
  explicit ScriptedDir(int* removes = nullptr) : removes_(removes) {}
  using NullDir::OpenDir;
  using NullDir::OpenI;
  ri_file* OpenI(const char16_t*, bool) override {
    SetFileError(kFileNotFound, OV_PLACE("OpenI"));
    return nullptr;
  }
  rio_dir* OpenDir(const char16_t*) override { return new ScriptedDir; }
  // Identity decides: 0 for the very same object, 2 for anything else, null included.
  int32_t CompareDir(i_dir* other) override { return other == this ? 0 : 2; }
  void Remove(const char16_t* name) override {
    if (removes_) ++*removes_;
    if (std::u16string(name) == u"bad") {
      SetFileError(kFileDeleteError, OV_PLACE("Remove"));
    } else {
      // Success clears an older error, so the state after a call tells about that call alone.
      error = Common::NoError();
    }
  }
  bool IsCaseSensitive() override { return true; }

 private:
  int* removes_;
};

TEST(DirDelegateTest, EveryCallAnswersAnew) {
  int removes = 0;
  rio_dir_delegate d(std::make_unique<ScriptedDir>(&removes));
  EXPECT_EQ(d.OpenI(u"missing", false), nullptr);
  EXPECT_EQ(d.error.Code(), 0x40011u);
  d.Remove(u"bad");  // reaches the directory although the delegate is in error
  EXPECT_EQ(d.error.Code(), 0x40008u);
  // The outcome of each forwarded call replaces what the delegate held, so a success wipes the
  // error left by "bad".
  d.Remove(u"good");
  EXPECT_FALSE(d.InError());
  EXPECT_EQ(removes, 2);

  d.SetFileError(kFileReadError, OV_PLACE("Test"));
  EXPECT_TRUE(d.IsCaseSensitive());  // touches neither slot
  EXPECT_EQ(d.error.Code(), 0x40001u);

  // What the wrapped directory returns is handed out as it is.
  std::unique_ptr<rio_dir> sub(d.OpenDir(u"sub"));
  EXPECT_NE(dynamic_cast<ScriptedDir*>(sub.get()), nullptr);
  std::unique_ptr<rio_dir> self(d.OpenSelf());
  EXPECT_NE(dynamic_cast<ScriptedDir*>(self.get()), nullptr);
}

TEST(DirDelegateTest, CompareDirLooksThroughDelegates) {
  auto inner = std::make_unique<ScriptedDir>();
  // Kept because the delegate owns the directory after the move; valid as long as `a` lives.
  ScriptedDir* raw = inner.get();
  rio_dir_delegate a(std::move(inner));
  EXPECT_EQ(a.CompareDir(&a), 0);
  EXPECT_EQ(a.CompareDir(nullptr), 2);
  EXPECT_EQ(a.CompareDir(raw), 2);  // the wrapped directory itself is no delegate

  // Two delegates over one directory: the wrapped directories answer.
  struct Borrowing : rio_dir_delegate {
    explicit Borrowing(rio_dir* d) { target_.reset(d); }
    // The directory belongs to `a`. Without the release both delegates would delete it.
    ~Borrowing() override { (void)target_.release(); }
  } b(raw);
  // Both delegates are unwrapped first, so the directory is compared with itself and answers 0.
  EXPECT_EQ(a.CompareDir(&b), 0);
}

TEST(DirDelegateTest, NothingWrappedIsNotSupported) {
  rio_dir_delegate d;
  EXPECT_EQ(d.OpenDir(u"x"), nullptr);
  EXPECT_EQ(d.error.Code(), 0x4000Eu);
  // Emptied so that the next check can only see an error set by Remove.
  d.TakeError();
  d.Remove(u"x");
  EXPECT_EQ(d.error.Code(), 0x4000Eu);
  uint64_t total = 9, free = 9, available = 9;
  d.GetDriveSize(total, free, available);
  // All three start at 9, so a zero sum shows that each was reset although there was no directory
  // to ask.
  EXPECT_EQ(total + free + available, 0u);
  // This question is answered even with nothing wrapped.
  EXPECT_TRUE(d.IsPathSeparator(u'/'));
}

}  // namespace
