// Server status conversion, the final-error classifier and error texts.
#include "storage/server_error.h"

#include <gtest/gtest.h>

#include "common/path.h"
#include "file/file_error.h"
#include "memory_stream.h"
#include "storage/protocol_error.h"

namespace {

using namespace QStorage;
using storage_test::Message;

// Stands for an error as received from the server: one record with the given code and no cause.
Common::Error Status(Common::ErrorCode code) {
  return Common::Error(code, OV_PLACE("Server"));
}

TEST(ConvertServerError, Table) {
  struct Case {
    Common::ErrorCode status;
    Common::ErrorCode converted;
    const char* message;
  } cases[] = {
      {0x980004, 0x4000E, "The operation is not supported."},
      {0x988072, 0x4000E, "The operation is not supported."},
      {0x980028, 0x40011, "The specified file does not exist."},
      {0x98005D, 0x40004, "The disk is full."},
      {0x980068, 0x40017, "Failed to lock the file."},
      {0x98006A, 0x4000C, "The file is read-only."},
      {0x980410, 0x40017, "Failed to lock the file."},
      {0x980411, 0x40017, "Failed to lock the file."},
  };
  for (const Case& c : cases) {
    Common::Error server = Status(c.status);
    Common::Error converted = ConvertServerError(server);
    EXPECT_EQ(converted.Code(), c.converted) << std::hex << c.status;
    EXPECT_EQ(Message(converted), c.message);
    EXPECT_STREQ(converted.Record()->function, "ConvertServerError");
    // The server's records follow the new one.
    EXPECT_EQ(converted.Cause().Record(), server.Record());
  }
}

TEST(ConvertServerError, OtherCodesAndEmptyStayUnchanged) {
  // Besides server codes without a table entry, the list holds 0x40011, which is itself a
  // conversion result, and 0x2030002, a protocol error. Comparing records proves that no new
  // record was put in front.
  for (Common::ErrorCode code : {0x980003u, 0x9800E0u, 0x98041Au, 0x40011u, 0x2030002u}) {
    Common::Error e = Status(code);
    EXPECT_EQ(ConvertServerError(e).Record(), e.Record()) << std::hex << code;
  }
  EXPECT_TRUE(ConvertServerError(Common::Error()).Empty());
  // A converted chain is not converted again: only the outermost code counts.
  Common::Error once = ConvertServerError(Status(0x980028));
  EXPECT_EQ(ConvertServerError(once).Record(), once.Record());
}

TEST(IsFinalError, Table) {
  const Common::ErrorCode final_codes[] = {
      0x40001,  0x4000E,  0x40011,  0x4FFFF,  0x988072, 0x988000, 0x98FFFF,  0x980004,  0x980006,
      0x980007, 0x980019, 0x98001B, 0x98001C, 0x98001D, 0x98001F, 0x980028,  0x98002A,  0x98002C,
      0x980030, 0x980032, 0x980033, 0x980035, 0x980038, 0x98003A, 0x98003B,  0x980044,  0x980052,
      0x980056, 0x98005A, 0x98005C, 0x98005D, 0x98005F, 0x980062, 0x980066,  0x980068,  0x98006A,
      0x980094, 0x9800A0, 0x9800A3, 0x9800A5, 0x98010E, 0x980195, 0x9801D6,  0x9801D7,  0x9801F6,
      0x9801FA, 0x9801FF, 0x980258, 0x980410, 0x980411, 0x98041A, 0x203000F, 0x2030010, 0x2030011,
  };
  // Many entries sit right beside a final code to pin the edges of ranges. 0x988000 to 0x98FFFF
  // has both ends in the final list while 0x987FFF is retried, and 0x203000F to 0x2030011 is final
  // with 0x203000E and 0x2030012 retried. When adding a final code, check its neighbours here too.
  const Common::ErrorCode retried_codes[] = {
      0x980003,  0x980005, 0x980008, 0x98001A,  0x98001E,  0x980020,  0x98002D,  0x980031,
      0x980034,  0x980039, 0x98005B, 0x98005E,  0x980067,  0x980069,  0x9800A4,  0x9800E0,
      0x980412,  0x98041B, 0x987FFF, 0x2030002, 0x2030003, 0x2030009, 0x203000E, 0x2030012,
      0x2030013, 0x30411,  0x1,      0xFFF1,    0x990004,  0x188000,
  };
  for (Common::ErrorCode code : final_codes)
    EXPECT_TRUE(IsFinalError(Status(code))) << std::hex << code;
  for (Common::ErrorCode code : retried_codes)
    EXPECT_FALSE(IsFinalError(Status(code))) << std::hex << code;
  // An empty error is no failure and so does not count as final.
  EXPECT_FALSE(IsFinalError(Common::Error()));
}

TEST(IsFinalError, OnlyTheOutermostRecordCounts) {
  // The cause 0x40011 is final on its own, but the retried code wrapped around it decides.
  Common::Error retried = Status(0x2030009);
  retried.SetCause(Status(0x40011));
  EXPECT_FALSE(IsFinalError(retried));
  EXPECT_TRUE(IsFinalError(ConvertServerError(Status(0x988072))));
}

TEST(ErrorText, NamesCodeAndPlace) {
  Common::Error e(0x980028, OV_PLACE("Fetch"));
  std::string text = ErrorText(e);
  // The code is padded to eight hex digits, so 0x980028 prints as 0x00980028.
  EXPECT_EQ(text, "Error: 0x00980028, tag: " + Common::FormatErrorPlace(e.Record()->Place()));
  // The place carries this source file's name, so renaming the file means changing this line.
  EXPECT_NE(text.find("server_error_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find(", Fetch"), std::string::npos) << text;
}

TEST(ErrorText, EmptyErrorHasCodeZeroAndPlaceZero) {
  EXPECT_EQ(ErrorText(Common::Error()), "Error: 0x00000000, tag: 0x0");
}

TEST(ErrorText, IsCutTo255Bytes) {
  // The 400 characters alone exceed the limit, so the cut happens whatever the rest of the text
  // adds. The string is declared before the place because the place holds a pointer into it.
  std::string function(400, 'f');
  Common::ErrorPlace place{1, "file.cc", function.c_str(), 2};
  Common::Error e(0x2030002, place);
  EXPECT_EQ(ErrorText(e).size(), 255u);
}

}  // namespace
