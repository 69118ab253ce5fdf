// Stream hashers against coreutils' md5sum and sha*sum, and SHA-0 against
// the published FIPS 180 test vectors.
#include "file/stream_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

// Feeds byte strings to hashers from Crypto::CreateHasher in uneven pieces and compares the
// digests as lower-case hex. The expected values come from command-line digest tools run on a
// temporary file with the same bytes, from fixed vectors for kHashSHA, or, for clones, from a
// fresh hasher given the joined data. The remaining tests cover digest lengths, data written after
// Finish, algorithm values out of range and an ioctl that is refused. A hasher takes its Write
// calls first; once finished, it keeps answering the same digest.
std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Runs `tool` on `path` and returns the first word of its output.
std::string RunDigestTool(const char* tool, const std::string& path) {
  const TestSupport::ProgramRun run = TestSupport::RunProgram({tool, path});
  // Neither this text nor "(null)" from HashInPieces can equal a hex digest or the other, so a
  // tool that fails to run always shows as a mismatch.
  if (run.status != 0) return "(failed)";
  return run.out.substr(0, run.out.find(' '));
}

std::string HashInPieces(Crypto::HashAlgorithm algorithm, const std::string& data) {
  auto hasher = Crypto::CreateHasher(algorithm);
  if (!hasher) return "(null)";
  // Most sizes sit just below, on or above the 64- and 128-byte blocks of these hashes, so Write
  // calls leave varying remainders for the next one. The list repeats after 13874 bytes; "abc"
  // goes in as 1 byte and then 2.
  static const size_t kPieces[] = {1, 63, 64, 65, 7, 4099, 0, 127, 128, 129, 1000, 8191};
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - at);
    // No piece is 12345 bytes long, so a Write that leaves count untouched is caught.
    uint64_t count = 12345;
    hasher->Write(data.data() + at, n, count);
    EXPECT_EQ(count, n);
    // The piece of size 0 does not move the position, but i still advances, so the loop ends.
    at += n;
  }
  std::vector<unsigned char> digest;
  hasher->Finish(digest);
  return Hex(digest);
}

// Keeps content in a uniquely named file for the lifetime of the object, because the digest tools
// read from a path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/ov_hash_XXXXXX";
    int fd = mkstemp(name);
    // mkstemp fills in the X's in place, so the name is copied only after the call.
    path_ = name;
    size_t at = 0;
    while (at < content.size()) {
      ssize_t n = write(fd, content.data() + at, content.size() - at);
      if (n <= 0) break;
      at += n;
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(StreamHasherTest, MatchesCoreutilsOnEmptyAbcAndRandomData) {
  struct Tool {
    Crypto::HashAlgorithm algorithm;
    const char* name;
  } tools[] = {
      {Crypto::kHashMD5, "md5sum"},       {Crypto::kHashSHA1, "sha1sum"},
      {Crypto::kHashSHA224, "sha224sum"}, {Crypto::kHashSHA256, "sha256sum"},
      {Crypto::kHashSHA384, "sha384sum"}, {Crypto::kHashSHA512, "sha512sum"},
  };
  // The fixed seed gives the same noise on every run, so a mismatch can be repeated.
  std::mt19937 random(1234);
  std::string noise(1 << 20, 0);
  for (char& c : noise) c = static_cast<char>(random());
  for (const std::string& data : {std::string(), std::string("abc"), noise}) {
    TempFile file(data);
    for (const Tool& t : tools) {
      EXPECT_EQ(HashInPieces(t.algorithm, data), RunDigestTool(t.name, file.path()))
          << t.name << " of " << data.size() << " bytes";
    }
  }
}

TEST(StreamHasherTest, Sha0AnswersThePublishedVectors) {
  EXPECT_EQ(HashInPieces(Crypto::kHashSHA, "abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(
      HashInPieces(Crypto::kHashSHA, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
  EXPECT_EQ(HashInPieces(Crypto::kHashSHA, std::string(1000000, 'a')),
            "3232affa48628a26653b5aaa44541fd90d690603");
}

TEST(StreamHasherTest, DigestLengthsAndTheEndOfTheDataPhase) {
  // Indexed by the numeric value of the algorithm, so the order must follow the enum from 0 to 6.
  const size_t lengths[] = {16, 20, 20, 28, 32, 48, 64};
  for (uint32_t a = 0; a < 7; ++a) {
    auto hasher = Crypto::CreateHasher(static_cast<Crypto::HashAlgorithm>(a));
    ASSERT_NE(hasher, nullptr) << a;
    // One buffer is longer than any digest and one is empty: Finish has to replace the old
    // contents and set the size itself.
    std::vector<unsigned char> big(100, 0xAA), empty;
    Crypto::Hash::Digest digest;
    hasher->GetDigest(digest);
    EXPECT_EQ(digest.algorithm, a);
    EXPECT_EQ(digest.bytes.size(), lengths[a]);
    hasher->Finish(big);
    hasher->Finish(empty);
    EXPECT_EQ(big, digest.bytes);  // one digest per hasher
    EXPECT_EQ(empty, digest.bytes);
    uint64_t count = 77;
    hasher->Write("more", 4, count);  // dropped after Finish
    EXPECT_EQ(count, 77u);
  }
  // The values just outside the range 0 to 6 give no hasher at all.
  EXPECT_EQ(Crypto::CreateHasher(static_cast<Crypto::HashAlgorithm>(7)), nullptr);
  EXPECT_EQ(Crypto::CreateHasher(static_cast<Crypto::HashAlgorithm>(-1)), nullptr);
}

TEST(StreamHasherTest, AClonePartWayGoesOnOnItsOwn) {
  // Cloned part way, for every algorithm: the clone and the original
  // take different rests and each ends with the digest of its own whole.
  const std::string head(1000, 'h'), left = "left rest", right(5000, 'r');
  for (uint32_t a = 0; a < 7; ++a) {
    const auto algorithm = static_cast<Crypto::HashAlgorithm>(a);
    auto hasher = Crypto::CreateHasher(algorithm);
    ASSERT_NE(hasher, nullptr) << a;
    uint64_t count = 0;
    hasher->Write(head.data(), head.size(), count);
    std::unique_ptr<Crypto::StreamHasher> clone = hasher->Clone();
    ASSERT_NE(clone, nullptr) << a;
    hasher->Write(left.data(), left.size(), count);
    clone->Write(right.data(), right.size(), count);
    std::vector<unsigned char> original, copied;
    hasher->Finish(original);
    clone->Finish(copied);
    EXPECT_EQ(Hex(original), HashInPieces(algorithm, head + left)) << a;
    EXPECT_EQ(Hex(copied), HashInPieces(algorithm, head + right)) << a;
    // A finished hasher's clone answers the same digest.
    std::vector<unsigned char> again;
    hasher->Clone()->Finish(again);
    EXPECT_EQ(again, original) << a;
  }
}

TEST(StreamHasherTest, UnknownIoctlIsNotSupported) {
  auto hasher = Crypto::CreateHasher(Crypto::kHashSHA512);
  IoctlRequest request{IoctlCode::WPAD};
  hasher->IOCTL(&request);
  // The refusal is read from the hasher's error member after the call.
  EXPECT_EQ(hasher->error.Code(), 0x4000Eu);
}

}  // namespace
