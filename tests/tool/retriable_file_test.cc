// The retriable file over a stand-in connection: a failed read is repeated
// from its start after a restore, the other files of the connection are
// re-opened where their own last read began, and closing hands the inner
// file back.
#include "tool/retriable_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "copy_test_files.h"
#include "tool/copy_engine.h"

using Backup::Online::RetriableFile;
using tool_test::ByteSource;
using tool_test::Pattern;
using tool_test::ReadLog;
using tool_test::SourceDir;

namespace {

// Restores by re-opening every registered file on `dir`, as many times as
// `restoresAllowed` says; then fails with the error it was given.
class FakeConnection : public Backup::Online::RestorableConnection {
 public:
  explicit FakeConnection(SourceDir* dir) : dir_(dir) {}
  std::vector<RetriableFile*> files;
  int restoresAllowed = 1;
  int restores = 0;
  std::vector<std::string> closed;

  bool Restore(uint64_t index, Common::Error& error) override {
    ++restores;
    EXPECT_EQ(index, 4u);
    if (restores > restoresAllowed) return false;
    // The new connection's outcome replaces the error (here: none).
    error = Common::Error();
    for (RetriableFile* f : files) {
      f->Reopen(*dir_);
      Common::Error e = f->TakeError();
      if (e) {
        error = e;
        return false;
      }
    }
    error = Common::Error();
    return true;
  }
  void FileClosed(const WString& name, uint64_t index, std::shared_ptr<ri_file> inner) override {
    closed.push_back(std::string(name.begin(), name.end()) + "@" + std::to_string(index) +
                     (inner ? "+" : "-"));
  }

 private:
  SourceDir* dir_;
};

struct Fixture {
  std::vector<uint8_t> data = Pattern(10000);
  ReadLog log;
  SourceDir dir{&data, &log};
  FakeConnection connection{&dir};

  std::unique_ptr<RetriableFile> Open(const char16_t* name, std::shared_ptr<ri_file> inner) {
    auto f = std::make_unique<RetriableFile>(std::move(inner), &connection, name, 4, true);
    connection.files.push_back(f.get());
    return f;
  }
};

TEST(RetriableFile, FailedReadIsRepeatedWholeAfterRestore) {
  Fixture fx;
  auto inner = std::make_shared<ByteSource>(&fx.data, &fx.log, 0);
  inner->failAt = 1000;
  inner->failBytes = 300;
  auto file = fx.Open(u"a", inner);
  auto other = fx.Open(u"b", std::make_shared<ByteSource>(&fx.data, &fx.log, 0));
  // The other file read once from 200: its re-open goes back to 200.
  other->Seek(200);
  std::vector<uint8_t> small(50);
  uint64_t count = 0;
  other->Read(small.data(), small.size(), count);
  EXPECT_EQ(count, 50u);

  EXPECT_EQ(file->Seek(1000), 1000);
  std::vector<uint8_t> buffer(2000);
  file->Read(buffer.data(), buffer.size(), count);
  EXPECT_FALSE(file->InError());
  EXPECT_EQ(count, 2000u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(fx.data.begin() + 1000, fx.data.begin() + 3000));
  EXPECT_EQ(fx.connection.restores, 1);
  EXPECT_EQ(fx.dir.opens, 2);
  EXPECT_EQ(fx.dir.shares, (std::vector<bool>{true, true}));
  EXPECT_EQ(other->SeekRel(0), 200);
  EXPECT_EQ(file->SavedPosition(), 1000u);

  file.reset();
  EXPECT_EQ(fx.connection.closed, std::vector<std::string>{"a@4+"});
}

TEST(RetriableFile, FailedRestoreLeavesTheErrorAndNoCount) {
  Fixture fx;
  auto inner = std::make_shared<ByteSource>(&fx.data, &fx.log, 0);
  inner->failAt = 0;
  inner->failBytes = 10;
  auto file = fx.Open(u"a", inner);
  fx.connection.restoresAllowed = 0;
  std::vector<uint8_t> buffer(100);
  uint64_t count = 7;
  file->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->error.Code(), 0x2030008u);
  // A file in error does nothing.
  count = 7;
  file->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->Size(), 0);
  EXPECT_EQ(fx.connection.restores, 1);
}

TEST(RetriableFile, FailedReopenEndsTheRestore) {
  Fixture fx;
  fx.dir.failOpen = 1;
  fx.dir.failCode = 0x980028;
  auto inner = std::make_shared<ByteSource>(&fx.data, &fx.log, 0);
  inner->failAt = 0;
  auto file = fx.Open(u"a", inner);
  std::vector<uint8_t> buffer(10);
  uint64_t count = 0;
  file->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->error.Code(), 0x980028u);
}

TEST(RetriableFile, OtherOperationsPassThrough) {
  Fixture fx;
  auto inner = std::make_shared<ByteSource>(&fx.data, &fx.log, 0);
  auto file = fx.Open(u"a", inner);
  EXPECT_EQ(file->Size(), 10000);
  EXPECT_EQ(file->SeekEnd(-10), 9990);
  IoctlRequest unknown;
  unknown.code = IoctlCode::GVIN;
  file->IOCTL(&unknown);
  EXPECT_EQ(file->TakeError().Code(), 0x4000Eu);
  EXPECT_EQ(fx.connection.restores, 0);
}

TEST(RetriableFile, CopyResumesAfterTransientReadFailures) {
  // Every chunk read from the fourth on fails once, part-way; each failure
  // is restored and the chunk read again whole.
  Fixture fx;
  fx.data = Pattern(6 * 16384 + 5);
  fx.connection.restoresAllowed = 100;
  auto inner = std::make_shared<ByteSource>(&fx.data, &fx.log, 0);
  inner->failAt = 3 * 16384;
  inner->failBytes = 100;
  fx.dir.configure = [](ByteSource& s, int n) {
    if (n < 3) {
      s.failAt = (3 + n) * 16384;
      s.failBytes = 7;
    }
  };
  auto file = fx.Open(u"a", inner);
  tool_test::RecordingTarget target;
  Tool::CopyGeometry g;
  g.chunkSize = 16384;
  g.bufferCount = 2;
  uint64_t copied = 0;
  Common::Error e = Tool::CopyWithReadAhead(*file, target, copied, g);
  EXPECT_FALSE(e) << std::hex << e.Code();
  EXPECT_EQ(target.bytes, fx.data);
  EXPECT_EQ(copied, fx.data.size());
  EXPECT_EQ(fx.connection.restores, 3);
}

}  // namespace
