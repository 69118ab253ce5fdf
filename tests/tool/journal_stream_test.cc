// The download direction's writer of packed online streams: an image
// written through the hash-signed stream, then the journal stream's Flush.
// The independent checker parses what was written (tail, mark, digest,
// trailer), and the framed reader reads it back.
#include "tool/online/journal_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "file/memory_file.h"
#include "online_test_util.h"
#include "tool/online/framed_ri_file.h"
#include "tool/online/hash_signed_stream.h"

namespace {

using namespace online_test;
using Backup::JournalStream;
using Backup::VsdJournalStream;
using Backup::Online::CreateHashSignedStream;
using Backup::Online::HashSignedStream;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// An archive stand-in, a hash-signed stream over it and a journal stream
// that finishes onto the hash-signed stream.
struct Writer {
  explicit Writer(bool vsd = true, std::string meta = "") {
    archive = std::make_shared<StringFile>();
    signer = CreateHashSignedStream(archive);
    std::vector<unsigned char> meta_bytes(meta.begin(), meta.end());
    if (vsd)
      journal = std::make_unique<VsdJournalStream>(Common::CreateMemoryFile(), signer, meta_bytes);
    else
      journal = std::make_unique<JournalStream>(Common::CreateMemoryFile(), signer, meta_bytes);
  }
  void Image(const std::string& bytes) {
    Write(*signer, bytes.data(), bytes.size());
    EXPECT_FALSE(signer->InError());
  }
  void Journal(const std::string& bytes) {
    Write(*journal, bytes.data(), bytes.size());
    EXPECT_FALSE(journal->InError());
  }

  std::shared_ptr<StringFile> archive;
  std::shared_ptr<HashSignedStream> signer;
  std::unique_ptr<JournalStream> journal;
};

// The checker's verdict on `stream` and the parts it found.
struct Checked {
  std::string verdict;
  std::string image, journal, meta, trailer;
};

Checked Check(const std::string& stream) {
  TempDir dir;
  Spill(dir.path() / "stream", stream);
  Checked c;
  RunCommand(PackedStreamScript() + " parse " + (dir.path() / "stream").string() + " " +
                 (dir.path() / "parts").string(),
             &c.verdict);
  if (!c.verdict.empty() && c.verdict.back() == '\n') c.verdict.pop_back();
  c.image = Slurp(dir.path() / "parts" / "image");
  c.journal = Slurp(dir.path() / "parts" / "journal");
  c.meta = Slurp(dir.path() / "parts" / "meta");
  c.trailer = Slurp(dir.path() / "parts" / "trailer");
  return c;
}

TEST(JournalStream, WritesAStreamTheCheckerAndTheFramedReaderAccept) {
  struct {
    const char* what;
    size_t image, journal;
    std::string meta;
    bool vsd;
  } cases[] = {
      {"download stream", 5000, 1000, "", true},
      {"journal over one copy piece", 3000, 0x80000 * 2 + 17, "", true},
      {"empty journal", 5000, 0, "", true},
      {"empty image", 0, 300, "", true},
      {"nothing but the end", 0, 0, "", true},
      {"general stream with metadata", 100, 200, "meta data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Writer w(c.vsd, c.meta);
    const std::string image = Bytes(c.image, 1), journal = Bytes(c.journal, 2);
    w.Image(image);
    w.Journal(journal);
    w.journal->Flush();
    ASSERT_FALSE(w.journal->InError()) << std::hex << w.journal->error.Code();
    const std::string stream = w.archive->content;

    const Checked checked = Check(stream);
    const size_t t = checked.trailer.size();
    EXPECT_EQ(checked.verdict, "ok " + std::to_string(t) + " " + std::to_string(c.journal) + " " +
                                   std::to_string(c.meta.size()) + (c.vsd ? " vsd" : " general"));
    EXPECT_TRUE(checked.image == image);
    EXPECT_TRUE(checked.journal == journal);
    EXPECT_EQ(checked.meta, c.meta);
    // The archive grew by J + M + T + 84 beyond the image.
    EXPECT_EQ(stream.size(), c.image + c.journal + c.meta.size() + t + 84);
    EXPECT_EQ(w.archive->flushes, 1);

    std::unique_ptr<ri_file> content = InMemory(stream);
    EXPECT_TRUE(ReadAll(*Backup::Online::OpenImageFrame(content), nullptr, 65536) == image);
    content = InMemory(stream);
    EXPECT_TRUE(ReadAll(*Backup::Online::OpenJournalFrame(content), nullptr, 65536) == journal);
    content = InMemory(stream);
    EXPECT_EQ(ReadAll(*Backup::Online::OpenOnlineMetaFrame(content)), c.meta);
  }
}

TEST(JournalStream, AppendsTheWholeJournalAndPutsItsPositionBack) {
  Writer w;
  w.Image("image");
  w.Journal("0123456789");
  EXPECT_EQ(w.journal->Seek(3), 3);
  w.journal->Flush();
  ASSERT_FALSE(w.journal->InError());
  EXPECT_EQ(w.journal->SeekRel(0), 3);
  EXPECT_EQ(w.journal->Size(), 10);
  EXPECT_EQ(Check(w.archive->content).journal, "0123456789");
}

TEST(JournalStream, WithoutFlushTheArchiveHoldsTheImageOnly) {
  auto archive = std::make_shared<StringFile>();
  {
    Writer w;
    w.archive = archive;
    w.signer = CreateHashSignedStream(archive);
    w.journal = std::make_unique<VsdJournalStream>(Common::CreateMemoryFile(), w.signer,
                                                   std::vector<unsigned char>());
    w.Image("only the image");
    w.Journal("journal");
  }
  EXPECT_EQ(archive->content, "only the image");
  EXPECT_EQ(archive->flushes, 0);
}

TEST(JournalStream, AFullDiskAnywhereInTheEndIsReported) {
  // Measure the end once, then cut the output off at every byte of it.
  Writer probe;
  probe.Image("image");
  probe.Journal("journal bytes");
  probe.journal->Flush();
  const size_t full = probe.archive->content.size();
  for (size_t limit = 5; limit < full; ++limit) {
    SCOPED_TRACE(limit);
    Writer w;
    w.archive->writeLimit = limit;
    w.Image("image");
    w.Journal("journal bytes");
    w.journal->Flush();
    EXPECT_EQ(w.journal->TakeError().Code(), kFileDiskFull);
    EXPECT_EQ(w.archive->flushes, 0);
  }
}

TEST(JournalStream, AFailingOutputOrJournalFailsTheFlush) {
  Writer w;
  w.Image("image");
  w.Journal("journal");
  w.archive->failWrites = true;
  w.journal->Flush();
  EXPECT_EQ(w.journal->TakeError().Code(), kFileWriteError);

  auto failing = std::make_unique<StringFile>("journal");
  failing->failReads = true;
  auto output = std::make_shared<StringFile>();
  VsdJournalStream stream(std::move(failing), output, {});
  stream.Flush();
  EXPECT_EQ(stream.TakeError().Code(), kFileReadError);
  EXPECT_EQ(output->content, "");
}

TEST(HashSignedStream, TheDigestCoversWhatReachedTheArchiveOnce) {
  // Small pieces are hashed after their write, large ones (a MiB and more)
  // alongside it: both must hash exactly what the archive took. With 12 MiB
  // the three halved writes and the whole one that follows are all large.
  for (const size_t length : {size_t{4000}, size_t{12} << 20}) {
    SCOPED_TRACE(length);
    Writer w;
    // Short writes whose rest the caller writes again are hashed once.
    w.archive->halveNextWrites = 3;
    const std::string image = Bytes(length, 3);
    uint64_t done = 0;
    while (done < image.size()) {
      uint64_t count = 0;
      w.signer->Write(image.data() + done, image.size() - done, count);
      ASSERT_FALSE(w.signer->InError());
      ASSERT_GT(count, 0u);
      done += count;
    }
    w.Journal("j");
    w.journal->Flush();
    ASSERT_FALSE(w.journal->InError());
    EXPECT_EQ(Check(w.archive->content).verdict.substr(0, 2), "ok");

    // A later flush adds no second digest.
    const size_t size = w.archive->content.size();
    w.signer->Flush();
    EXPECT_FALSE(w.signer->InError());
    EXPECT_EQ(w.archive->content.size(), size);
    EXPECT_EQ(w.archive->flushes, 2);
  }
}

TEST(HashSignedStream, BytesPassedOverBySeekingAreNotHashed) {
  auto archive = std::make_shared<StringFile>();
  std::shared_ptr<HashSignedStream> signer = CreateHashSignedStream(archive);
  Write(*signer, "abc", 3);
  signer->SeekRel(2);
  Write(*signer, "de", 2);
  signer->Flush();
  ASSERT_FALSE(signer->InError());
  ASSERT_EQ(archive->content.size(), 7u + 64u);
  // The digest is that of "abcde", the bytes written; the checker's digest
  // of the whole content must then differ.
  std::string reference = "abcde";
  auto hasher = Crypto::CreateHasher(Crypto::kHashSHA512);
  Write(*hasher, reference.data(), reference.size());
  std::vector<unsigned char> digest;
  hasher->Finish(digest);
  EXPECT_EQ(archive->content.substr(7), std::string(digest.begin(), digest.end()));
}

}  // namespace
