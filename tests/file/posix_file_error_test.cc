// Failed system calls as module-4 errors: the errno mapping, the path
// parameters and the errno cause.
#include "file/posix_file_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "file/file_error.h"

namespace {

// The two path arguments default to null, so a test chooses between no path, one path or two just
// by how many it passes.
Common::Error Make(int error_number, Common::ErrorCode code, const char16_t* message,
                   const char* path1 = nullptr, const char* path2 = nullptr) {
  Common::Error e;
  // MakePosixFileError gets no error number as an argument; it takes it from errno. Nothing that
  // may change errno, such as another library call, can stand between this assignment and the
  // call.
  errno = error_number;
  MakePosixFileError(e, code, message, path1, path2, OV_PLACE("Test"));
  return e;
}

TEST(PosixFileErrorTest, ErrnoMapping) {
  const char16_t* read_message = u"Error occurred while reading the file.";
  struct Case {
    // The result depends on the error number and the caller's code together: EACCES with
    // kFileOpenError becomes kFileAccessDenied, while EACCES with kFileLockFailed keeps the
    // caller's code.
    int error_number;
    Common::ErrorCode caller;
    Common::ErrorCode expected;
  } cases[] = {
      {EIO, kFileReadError, kFileReadError},        {EEXIST, kFileCreateError, kFileAlreadyExists},
      {ENOMEM, kFileReadError, kFileNoMemory},      {EPERM, kFileOpenError, kFileAccessDenied},
      {EACCES, kFileOpenError, kFileAccessDenied},  {ETXTBSY, kFileOpenError, kFileAccessDenied},
      {EACCES, kFileLockFailed, kFileLockFailed},   {EBUSY, kFileOpenError, kFileDriveNotReady},
      {ENODEV, kFileOpenError, kFileDriveNotReady}, {ENOMEDIUM, kFileOpenError, kFileDriveNotReady},
      {ENOENT, kFileOpenError, kFileNotFound},      {ENOSPC, kFileWriteError, kFileDiskFull},
      {EROFS, kFileWriteError, kFileReadOnly},      {EOPNOTSUPP, kFileReadError, kFileNotSupported},
  };
  for (const Case& c : cases) {
    // The text passed in belongs to the caller's code, but the finished error must carry the text
    // of the mapped one: ENOSPC under kFileWriteError goes in with the write message and comes out
    // with that of kFileDiskFull.
    const char16_t* message = c.caller == kFileReadError    ? read_message
                              : c.caller == kFileLockFailed ? u"Failed to lock the file."
                                                            : FileErrorMessage(c.caller);
    Common::Error e = Make(c.error_number, c.caller, message);
    EXPECT_EQ(e.Code(), c.expected) << c.error_number;
    EXPECT_EQ(e.Text(), FileErrorMessage(c.expected)) << c.error_number;
    // EPERM, EACCES and ETXTBSY all end as kFileAccessDenied, so the number kept in the cause is
    // what still tells them apart.
    Common::Error cause = e.Cause();
    EXPECT_EQ(cause.Code(), 0xFFF1u);
    EXPECT_EQ(cause.Record()->NumberParam("code"), static_cast<uint64_t>(c.error_number));
  }
}

TEST(PosixFileErrorTest, PathsBecomeNamedParameters) {
  Common::Error none = Make(EIO, kFileReadError, u"Error occurred while reading the file.");
  EXPECT_STREQ(none.Record()->ParamNames(), "$module");

  Common::Error one =
      Make(EIO, kFileReadError, u"Error occurred while reading the file.", "/var/x");
  EXPECT_STREQ(one.Record()->ParamNames(), "path,$module");
  EXPECT_STREQ(one.Record()->NarrowParam("path"), "/var/x");
  EXPECT_STREQ(one.Record()->NarrowParam("$module"), "ov_tool_lxa64_79");

  // With two paths the names change from "path" to "path1" and "path2".
  Common::Error two =
      Make(EXDEV, kFileRenameError, u"Error occurred while renaming the file.", "old", "new");
  EXPECT_EQ(two.Code(), kFileRenameError);
  EXPECT_STREQ(two.Record()->ParamNames(), "path1,path2,$module");
  EXPECT_STREQ(two.Record()->NarrowParam("path1"), "old");
  EXPECT_STREQ(two.Record()->NarrowParam("path2"), "new");

  // A second path alone is ignored.
  Common::Error lone =
      Make(EIO, kFileReadError, u"Error occurred while reading the file.", nullptr, "ignored");
  EXPECT_STREQ(lone.Record()->ParamNames(), "$module");
}

}  // namespace
