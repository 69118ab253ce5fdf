// The zip reader against archives made by Debian's zip (stored, deflated,
// streamed with data descriptors, with other data in front) and against
// damaged archives built byte by byte by tests/file/zip_fixtures.py.
#include "file/zipfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "file/memory_file.h"
#include "local_fs_fixture.h"
#include "support/read_to_end.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Opens zip archives held in memory and compares their members with the originals, or checks the
// error codes and reasons that damaged archives give. Archive bytes go from disk through SlurpZip
// and InMemory into a zip_file_impl, whose listing or name lookup yields members that ReadAll
// drains. Failures surface at three stages: in the directory's error after loading, in a member's
// error after OpenI, or only once its data has been read. Each test works in its own temporary
// directory, where the archives are made by shell commands before they are loaded.
std::string SlurpZip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are made first, since names such as dir/file.txt need them. The stream is a
// temporary, so the data is flushed and the file closed before the function returns.
void SpillZip(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The archive bytes as a random-access input file.
std::unique_ptr<ri_file> InMemory(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  Write(*file, bytes.data(), bytes.size());
  // Writing leaves the position at the end, so it is set back to the start before the file is
  // handed over.
  file->Seek(0);
  EXPECT_FALSE(file->InError());
  return file;
}

// Always returns an object, even for a broken archive: the outcome of opening is in its error
// member, which the tests inspect.
std::unique_ptr<zip_file_impl> Load(const fs::path& path) {
  return std::make_unique<zip_file_impl>(InMemory(SlurpZip(path)));
}

// Reads a member to its end in pieces of `piece` bytes; any error is
// returned in `error`.
std::string ReadAll(si_file& file, Common::Error& error, size_t piece = 7000) {
  std::string out = TestSupport::ReadToEnd(file, piece);
  // Bytes read before a failure are still returned, so callers must look at the error as well as
  // the data.
  error = file.TakeError();
  return out;
}

// The members, name to content, read through a listing.
std::map<std::u16string, std::string> ReadListing(zip_file_impl& dir) {
  std::map<std::u16string, std::string> members;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  EXPECT_NE(it, nullptr);
  if (it == nullptr) return members;
  // The iterator has no separate end test: stepping past the last member puts it in error, and the
  // check after the loop makes sure that the error is the end and not damage.
  while (!it->InError()) {
    std::unique_ptr<si_file> file(dir.OpenI(it.get(), false));
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(it->GetFileType(), kFileTypeRegular);
    Common::Error error;
    std::string data = ReadAll(*file, error);
    EXPECT_TRUE(error.Empty()) << error.Code();
    // The size in the listing and the size of the opened member must both agree with the bytes
    // actually read.
    EXPECT_EQ(it->Size(), data.size());
    EXPECT_EQ(file->Size(), static_cast<int64_t>(data.size()));
    members[it->GetName()] = data;
    it->Next();
  }
  EXPECT_EQ(it->error.Code(), kFileEndOfFile);
  return members;
}

// Gives each test a fresh directory, removed afterwards with everything the commands left in it.
// Run changes into that directory, so commands can use relative paths.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestSupport::MakeTempDir("zipfile_test");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }

  void Run(const std::string& command) {
    // A fatal assertion leaves only Run itself; the calling test goes on and fails again at
    // whatever needed the result.
    ASSERT_EQ(std::system(("cd " + root_.string() + " && " + command).c_str()), 0) << command;
  }

  // The damaged and hand-made archives, built once per test.
  fs::path Fixtures() {
    fs::path out = root_ / "fixtures";
    Run("python3 " + TestSupport::SourcePath("tests/file/zip_fixtures.py") + " " + out.string());
    return out;
  }

  fs::path root_;
};

// The originals that the peer archives are made from.
std::map<std::u16string, std::string> MakeOriginals(const fs::path& dir) {
  // Seeded with a constant, so that big.bin has the same bytes in every test and every run.
  std::mt19937 random(7);
  std::string mixed;
  // Every third byte is random and the others follow a cycle of 13 letters: i = 0 is random, 1
  // gives 'b', 2 gives 'c', 3 is random again. The data therefore shrinks under deflate, but not
  // to almost nothing.
  for (int i = 0; i < 300000; ++i)
    mixed.push_back(i % 3 == 0 ? static_cast<char>(random()) : static_cast<char>('a' + i % 13));
  // The map has the same shape as the result of ReadListing, so the two compare directly. It
  // includes an empty member, a highly repetitive one and one inside a folder.
  std::map<std::u16string, std::string> files = {
      {u"empty", ""},
      {u"text.txt", std::string(5000, 'x') + "end\n"},
      {u"dir/file.txt", "in a folder\n"},
      {u"big.bin", mixed},
  };
  // The names are plain ASCII, so narrowing each char16_t to char loses nothing.
  for (const auto& [name, data] : files)
    SpillZip(dir / std::string(name.begin(), name.end()), data);
  return files;
}

TEST_F(ZipTest, ArchivesOfThePeerToolReadEqualToTheOriginals) {
  const auto originals = MakeOriginals(root_ / "src");
  // -0 stores and -9 deflates. -D leaves out entries for folders, which would otherwise appear in
  // the listing and have no counterpart among the originals.
  Run("cd src && zip -q -D -X -0 -r ../stored.zip . && zip -q -D -X -9 -r ../best.zip .");
  // Written to a pipe, zip cannot seek back: every member gets a data descriptor.
  Run("cd src && zip -q -D -X -r - . | cat > ../streamed.zip");
  // The 100 bytes in front shift everything, while the offsets recorded in the archive still count
  // from its old start. The reader has to make up for the difference.
  Run("head -c 100 /dev/urandom > prefixed.zip && cat best.zip >> prefixed.zip");
  for (const char* name : {"stored.zip", "best.zip", "streamed.zip", "prefixed.zip"}) {
    SCOPED_TRACE(name);
    auto dir = Load(root_ / name);
    ASSERT_FALSE(dir->InError()) << name;
    EXPECT_EQ(ReadListing(*dir), originals);
  }
  // Data read from standard input: sizes unknown to zip until the end.
  Run("cat src/big.bin | zip -q - - | cat > stdin.zip");
  auto dir = Load(root_ / "stdin.zip");
  ASSERT_FALSE(dir->InError());
  // zip names a member read from standard input "-".
  EXPECT_EQ(ReadListing(*dir),
            (std::map<std::u16string, std::string>{{u"-", originals.at(u"big.bin")}}));
}

TEST_F(ZipTest, MembersAreFoundByNameWithoutCaseAndWithBackslashes) {
  MakeOriginals(root_ / "src");
  Run("cd src && zip -q -D -X -r ../a.zip .");
  auto dir = Load(root_ / "a.zip");
  for (const char16_t* name : {u"dir/file.txt", u"DIR\\FILE.TXT", u"Dir/File.Txt"}) {
    std::unique_ptr<si_file> file(dir->OpenI(name, true));
    ASSERT_NE(file, nullptr);
    Common::Error error;
    EXPECT_EQ(ReadAll(*file, error), "in a folder\n");
    EXPECT_TRUE(error.Empty());
  }
  // Near misses: a name cut short, one with a character added, the last component without its
  // folder, and the empty name. Lookup has to match the whole path.
  for (const char16_t* name : {u"dir/file.tx", u"dir/file.txt2", u"file.txt", u""}) {
    EXPECT_EQ(dir->OpenI(name, true), nullptr);
    EXPECT_EQ(dir->error.Code(), kFileEndOfFile);
  }

  // A member stored with a backslash is listed but never found by name.
  auto hand = Load(Fixtures() / "backslash.zip");
  // Found although the query has a backslash: the query's separators are turned into slashes, so
  // it reaches the member stored with a slash and not its twin.
  std::unique_ptr<i_dir::iterator> it(hand->GetIterator(u"dir\\file.txt"));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(std::u16string(it->GetName()), u"dir/file.txt");
  EXPECT_EQ(ReadListing(*hand).size(), 2u);
}

TEST_F(ZipTest, ReadingPastTheEndGivesNothingAndRewindIsRefused) {
  MakeOriginals(root_ / "src");
  Run("cd src && zip -q -D -X -9 -r ../a.zip .");
  auto dir = Load(root_ / "a.zip");
  std::unique_ptr<si_file> file(dir->OpenI(u"text.txt", false));
  ASSERT_NE(file, nullptr);
  std::string all(file->Size(), '\0');
  Read(*file, all.data(), all.size());
  ASSERT_FALSE(file->InError());
  for (int i = 0; i < 2; ++i) {
    char byte;
    // count goes in as the number of bytes wanted and comes back as the number delivered, so it is
    // set again for each attempt.
    uint64_t count = 1;
    file->Read(&byte, 1, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->InError());
  }
  file->Rewind();
  EXPECT_EQ(file->error.Code(), kFileNotSupported);

  // A second opening starts afresh.
  std::unique_ptr<si_file> again(dir->OpenI(u"text.txt", false));
  Common::Error error;
  // The refused Rewind and the exhausted first file have no effect on a newly opened one.
  EXPECT_EQ(ReadAll(*again, error), all);
}

TEST_F(ZipTest, IdentifiersAndCopiesOfTheDirectory) {
  MakeOriginals(root_ / "src");
  Run("cd src && zip -q -D -X -r ../a.zip .");
  auto dir = Load(root_ / "a.zip");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"text.txt"));
  ASSERT_NE(it, nullptr);
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  std::unique_ptr<file_identifier> copy(id->Clone());
  // CompareIDs gives 0 for identifiers of the same member and 1 for different ones.
  EXPECT_EQ(dir->CompareIDs(id.get(), copy.get()), 0);
  it->Next();
  std::unique_ptr<file_identifier> other(it->GetIdentifier());
  EXPECT_EQ(dir->CompareIDs(id.get(), other.get()), 1);

  std::unique_ptr<i_dir> self(dir->OpenDir(u"."));
  ASSERT_NE(self, nullptr);
  // The identifier came from dir but is used on self: identifiers stay usable across copies of the
  // directory.
  std::unique_ptr<i_dir::iterator> by_id(self->GetIterator(copy.get()));
  ASSERT_NE(by_id, nullptr);
  EXPECT_EQ(std::u16string(by_id->GetName()), u"text.txt");
  std::unique_ptr<i_file> file(self->OpenI(id.get(), false));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(dir->CompareDir(dir.get()), 0);
  // A copy is not reported as identical, even though it accepts the same identifiers; only the
  // same object gave 0 above.
  EXPECT_EQ(dir->CompareDir(self.get()), 2);

  EXPECT_EQ(dir->OpenDir(u"dir"), nullptr);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
  EXPECT_EQ(dir->GetSelfIterator(), nullptr);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
  // The cast picks the overload for identifiers, as a bare nullptr would fit the one for names
  // too. A null identifier gives a different error here than in OpenI below.
  EXPECT_EQ(dir->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  EXPECT_EQ(dir->OpenI(static_cast<const file_identifier*>(nullptr), false), nullptr);
  EXPECT_EQ(dir->error.Code(), kFileOpenError);
}

TEST_F(ZipTest, HandMadeArchivesOpenOrAreRefused) {
  const fs::path fixtures = Fixtures();
  struct Case {
    const char* name;
    Common::ErrorCode open;   // the directory's error after opening
    const char* reason = "";  // the check a corruption names
  };
  const Case cases[] = {
      {"sound", 0},
      {"prefixed", 0},
      {"descriptor", 0},
      {"end_at_limit", 0},
      {"only_end", kFileCorrupted, "archive too short"},
      {"end_too_far", kFileCorrupted, "no end of central directory record"},
      {"counts_differ", kFileCorrupted, "member counts differ"},
      {"multi_disk", kFileCorrupted, "archive spans disks"},
      {"count_too_high", kFileCorrupted, "central record cut short"},
      {"count_beyond_size", kFileCorrupted, "central directory too small for its members"},
      {"directory_past_end", kFileCorrupted, "central directory past its end record"},
      {"directory_cut", kFileCorrupted, "central record signature"},
      {"bad_central_signature", kFileCorrupted, "central record signature"},
      {"name_past_directory", kFileCorrupted, "central record cut short"},
      {"zip64_end", kFileNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = Load(fixtures / (std::string(c.name) + ".zip"));
    EXPECT_EQ(dir->error.Code(), c.open);
    EXPECT_EQ(NarrowParam(dir->error, "reason"), c.reason);
    // OpenZipDir must return null for exactly those archives whose zip_file_impl ends up in error.
    EXPECT_EQ(OpenZipDir(InMemory(SlurpZip(fixtures / (std::string(c.name) + ".zip")))) == nullptr,
              c.open != 0);
    if (c.open != 0) {
      EXPECT_EQ(dir->GetIterator(), nullptr);
      // Using a directory that failed to open sets this code whatever the first error was:
      // zip64_end changes from kFileNotSupported to kFileCorrupted.
      EXPECT_EQ(dir->error.Code(), kFileCorrupted);
    } else {
      EXPECT_FALSE(ReadListing(*dir).empty());
    }
  }
}

TEST_F(ZipTest, DamagedMembersFailWithAClearError) {
  const fs::path fixtures = Fixtures();
  struct Case {
    const char* name;
    Common::ErrorCode open;   // the member's error right after opening
    Common::ErrorCode read;   // its error after reading exactly its size
    const char* reason = "";  // the check that corruption names
  };
  // Problems in the local header or the method show on opening and remain after the read. A wrong
  // checksum or missing data can only show once the data is read, so those cases open with 0.
  const Case cases[] = {
      {"crc_flipped", 0, kFileCorrupted, "CRC-32 mismatch"},
      {"crc_flipped_deflated", 0, kFileCorrupted, "CRC-32 mismatch"},
      {"local_mismatch", kFileCorrupted, kFileCorrupted, "local header sizes or CRC differ"},
      {"zip64_local", kFileNotSupported, kFileNotSupported},
      {"method12", kFileNotSupported, kFileNotSupported},
      {"deflate_garbage", 0, kFileCorrupted, "member data ends early"},
      {"deflate_short", 0, kFileCorrupted, "member data ends early"},
      {"stored_past_end", 0, kFileCorrupted, "member data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = Load(fixtures / (std::string(c.name) + ".zip"));
    // Damage to a member does not stop the directory from opening.
    ASSERT_FALSE(dir->InError());
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    ASSERT_NE(it, nullptr);
    std::unique_ptr<si_file> file(dir->OpenI(it.get(), false));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->error.Code(), c.open);
    // An exact read of the member's size, as a resource reader does it.
    std::string data(it->Size(), '\0');
    // No read past the end follows, so a checksum mismatch must be reported by the read that
    // delivers the last byte.
    Read(*file, data.data(), data.size());
    EXPECT_EQ(file->error.Code(), c.read);
    EXPECT_EQ(NarrowParam(file->error, "reason"), c.reason);
  }

  // A local header outside the archive file: the member cannot be read.
  auto dir = Load(fixtures / "local_offset_outside.zip");
  ASSERT_FALSE(dir->InError());
  std::unique_ptr<si_file> file(dir->OpenI(u"b.bin", false));
  // OpenI still returns an object here; the failure is in its error member, unlike an unknown
  // name, which gives null.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->error.Code(), kFileReadError);
}

TEST_F(ZipTest, ZipSixtyFourAndEncryptedMembersOfThePeerTool) {
  SpillZip(root_ / "a.txt", std::string(3000, 'q'));
  Run("zip -q -X -fz z64.zip a.txt && zip -q -X -0 -P secret enc.zip a.txt");
  // -fz forces the zip64 format, which is refused for the archive as a whole and not member by
  // member.
  EXPECT_EQ(Load(root_ / "z64.zip")->error.Code(), kFileNotSupported);
  // An encrypted stored member gives its raw bytes, which fail the check.
  auto dir = Load(root_ / "enc.zip");
  ASSERT_FALSE(dir->InError());
  std::unique_ptr<si_file> file(dir->OpenI(u"a.txt", false));
  Common::Error error;
  ReadAll(*file, error);
  EXPECT_EQ(error.Code(), kFileCorrupted);
}

// The threads share one directory object, while each opens its own member file. Even threads read
// text.txt and odd ones big.bin, in pieces of 1000, 1333, 1666 and 1999 bytes, so that their reads
// of the archive interleave differently.
TEST_F(ZipTest, MembersReadFromSeveralThreadsAtOnce) {
  const auto originals = MakeOriginals(root_ / "src");
  Run("cd src && zip -q -D -X -9 -r ../a.zip .");
  auto dir = Load(root_ / "a.zip");
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        std::unique_ptr<si_file> file(dir->OpenI(t % 2 ? u"big.bin" : u"text.txt", true));
        Common::Error error;
        results[t] = ReadAll(*file, error, 1000 + 333 * t);
        if (error) results[t] = "failed";
      }
    });
  }
  // All threads must be done before the results are compared and before dir, which they use by
  // reference, is destroyed.
  for (auto& t : threads) t.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing the 300000 bytes of big.bin.
  for (int t = 0; t < 4; ++t)
    EXPECT_TRUE(results[t] == originals.at(t % 2 ? u"big.bin" : u"text.txt")) << t;
}

}  // namespace
