// Local source files kept as paths: no descriptor is held between adding a
// file and writing it, and a file that vanished or shrank in between fails
// the session with an error naming it.
#include "media/deferred_source_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "file/file_error.h"
#include "media/cd_image_builder.h"
#include "media_test_support.h"

namespace {

using MediaTest::CaptureOutput;
using MediaTest::RandomBytes;

// Checks sources that remember a path and open it only while their bytes are being read. Put
// writes a file into the fixture's temporary directory, OpenDescriptors counts entries in
// /proc/self/fd around the reads, and Path pulls the path out of an error's record. The second
// test hands such sources to a builder, alters one file and then burns, so the failure must
// surface during BurnEx and carry the right path.
int OpenDescriptors() {
  // The count takes in the two dot entries and the descriptor opendir itself holds, so only the
  // difference between two calls means something.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// Narrows each UTF-16 unit to one char, which is enough for ASCII paths; an error without a record
// or path gives an empty string.
std::string Path(const Common::Error& e) {
  const char16_t* p = e.Record() ? e.Record()->WideParam("path") : nullptr;
  std::string s;
  for (const char16_t* c = p; c && *c; ++c) s.push_back(static_cast<char>(*c));
  return s;
}

class DeferredSourceTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = temp_.path + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  MediaTest::TempDir temp_;
};

TEST_F(DeferredSourceTest, SourcesHoldNoDescriptorUntilRead) {
  const std::string data = RandomBytes(150000, 5);
  const std::string path = Put("a.bin", data);
  const int before = OpenDescriptors();
  std::vector<std::unique_ptr<DeferredSourceFile>> sources;
  Common::Error error;
  for (int i = 0; i < 100; ++i) sources.push_back(DeferredSourceFile::Open(path, &error));
  EXPECT_EQ(OpenDescriptors(), before);
  DeferredSourceFile& s = *sources[0];
  EXPECT_EQ(s.Size(), static_cast<int64_t>(data.size()));
  std::string back(data.size(), '\0');
  Read(s, back.data(), 1000);
  EXPECT_EQ(OpenDescriptors(), before + 1);  // open while being read
  // Delivering the last byte closes the file, with no further read or destructor needed; Rewind()
  // then allows a second full pass.
  Read(s, back.data() + 1000, back.size() - 1000);
  ASSERT_FALSE(s.InError());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(OpenDescriptors(), before);  // closed once delivered
  s.Rewind();
  Read(s, back.data(), back.size());
  EXPECT_TRUE(back == data);

  EXPECT_EQ(DeferredSourceFile::Open(temp_.path + "/missing", &error), nullptr);
  EXPECT_EQ(error.Code(), kFileOpenError);
  EXPECT_EQ(Path(error), temp_.path + "/missing");
}

TEST_F(DeferredSourceTest, FilesChangedBeforeTheBurnAreNamed) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    Common::ErrorCode code;
  } cases[] = {
      {"shrank", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 100), 0); },
       kFileEndOfFile},
      {"vanished", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, kFileOpenError},
  };
  for (const Case& c : cases) {
    // Both files are written anew for each case, since the first case leaves changed.bin cut to
    // 100 bytes.
    const std::string ok = Put("ok.bin", RandomBytes(5000, 1));
    const std::string changed = Put("changed.bin", RandomBytes(5000, 2));
    CDImageBuilderISO b(true, false);
    Common::Error error;
    b.AddFile(DeferredSourceFile::Open(ok, &error), u"ok.bin", kAddTreeFile);
    b.AddFile(DeferredSourceFile::Open(changed, &error), u"z/changed.bin", kAddTreeFile);
    ASSERT_FALSE(b.InError()) << c.what;
    c.change(changed);
    CaptureOutput out;
    b.BurnEx(&out, 0, 0xFFFFFFE0);
    const Common::Error e = b.TakeError();
    EXPECT_EQ(e.Code(), c.code) << c.what;
    EXPECT_EQ(Path(e), changed) << c.what;
  }
}

}  // namespace
