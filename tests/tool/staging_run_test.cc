// A run's look at what other runs left in the staging directory, with
// directories held in memory: a listing that fails part of the way (which
// the storage's one-reply listing never does today, but an iterator may) is
// not acted on.
#include "tool/commit/staging_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "file/dir_delegate.h"
#include "file/dir_iterator.h"
#include "tool/commit/commit_record.h"
#include "tool/console.h"
#include "tool/memory_dir.h"

namespace {

// The entries of a fixed list of names, failing with a read error after
// the first `whole` of them instead of ending.
class CutListing : public i_dir::iterator {
 public:
  CutListing(std::vector<WString> names, size_t whole) : names_(std::move(names)), whole_(whole) {
    Settle();
  }
  void Next() override {
    if (InError()) return;
    ++at_;
    Settle();
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return InError() ? nullptr : names_[at_].c_str(); }
  uint64_t Size() override { return 0; }
  FileType GetFileType() override { return static_cast<FileType>(0); }

 private:
  void Settle() {
    if (at_ >= names_.size())
      SetFileError(kFileEndOfFile, OV_PLACE("CutListing"));
    else if (at_ >= whole_)
      SetFileError(kFileReadError, OV_PLACE("CutListing"));
  }
  std::vector<WString> names_;
  size_t whole_;
  size_t at_ = 0;
};

// The staging directory (a memory directory) whose OpenDir of the box's
// path gives a box that lists `box_names`, cut after `whole` of them.
class StagingWithBox : public rio_dir_delegate {
 public:
  StagingWithBox(std::unique_ptr<rio_dir> staging, WString box_path, std::vector<WString> box_names,
                 size_t whole)
      : rio_dir_delegate(std::move(staging)),
        boxPath_(std::move(box_path)),
        boxNames_(std::move(box_names)),
        whole_(whole) {}
  rio_dir* OpenDir(const char16_t* name) override {
    if (WString(name) != boxPath_) return rio_dir_delegate::OpenDir(name);
    return new BoxDir(boxNames_, whole_);
  }

 private:
  class BoxDir : public rio_dir_delegate {
   public:
    BoxDir(std::vector<WString> names, size_t whole) : names_(std::move(names)), whole_(whole) {}
    iterator* GetIterator() override { return new CutListing(names_, whole_); }

   private:
    std::vector<WString> names_;
    size_t whole_;
  };
  WString boxPath_;
  std::vector<WString> boxNames_;
  size_t whole_;
};

// The staging directory (a memory directory) whose listing gives `listed`
// in that order, failing with a read error after the first `whole` of
// them (none of the run's own names: a run passes over those).
class StagingWithCutListing : public rio_dir_delegate {
 public:
  StagingWithCutListing(std::unique_ptr<rio_dir> staging, std::vector<WString> listed)
      : rio_dir_delegate(std::move(staging)), listed_(std::move(listed)), whole_(listed_.size()) {}
  iterator* GetIterator() override { return new CutListing(listed_, whole_); }
  void CutAfter(size_t whole) { whole_ = whole; }

 private:
  std::vector<WString> listed_;
  size_t whole_;
};

bool Exists(rio_dir& dir, const WString& name) {
  return Tool::AskPresence(dir, name) == Tool::Presence::kPresent;
}

// A record an earlier version made without naming its archive concerns
// every archive of its box: the run that makes one archive whole puts one
// record per other archive of the box in its place, which needs the box's
// whole listing. A box listing that fails after this run's archive, before
// the other, keeps the record as it is; a whole one replaces it.
TEST(StagingRun, BoxListingCutShortKeepsARecordThatNamesNoArchive) {
  const WString box_path = u"W/";
  const WString dead = u"fedcba9876543210";
  const WString earlier = dead + u".ovcommit." + Tool::BoxHex(box_path);
  const std::vector<WString> box = {u"BackupD.ybk", u"BackupD.ybk.jrnl", u"OtherD.ybk",
                                    u"OtherD.ybk.jrnl"};
  const struct {
    const char* what;
    size_t whole;
    bool replaced;
  } rows[] = {{"listing cut after BackupD.ybk's files", 2, false},
              {"whole listing", box.size(), true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<rio_dir> memory = Tool::CreateMemoryDir();
    ASSERT_FALSE(Tool::WriteRecord(*memory, earlier));
    StagingWithBox staging(std::move(memory), u"/" + box_path, box, row.whole);
    Tool::StagingRun run(staging);
    run.Begin();
    run.RemoveLeftCommits(box_path, u"BackupD.ybk");
    EXPECT_EQ(Exists(staging, earlier), !row.replaced);
    EXPECT_EQ(Exists(staging, Tool::CommitRecordName(dead, box_path, u"OtherD.ybk")), row.replaced);
  }
}

// A staging listing that fails part of the way is not acted on at all: the
// names of a dead run it showed stay, with its run file and keep, so that
// none of its names is left without them (a name without either is taken
// for an earlier version's and never goes). A whole listing then removes
// them all. Both looks of a run: as it begins, and after its commit made
// the box whole (the dead run's record of that box and archive, named by
// its keep, listed first).
TEST(StagingRun, StagingListingCutShortRemovesNothing) {
  const WString box_path = u"W/";
  const WString dead = u"fedcba9876543210";
  const WString record = Tool::CommitRecordName(dead, box_path, u"BackupD.ybk");
  const WString run_file = dead + u".ovrun";
  const std::vector<WString> members = {dead + u".BackupD.ybk", dead + u".BackupD.ybk.jrnl"};
  const struct {
    const char* what;
    bool after_commit;  // else as the run begins
    std::vector<WString> listed;
    size_t whole;
  } rows[] = {
      {"as a run begins, cut after the first member",
       false,
       {members[0], members[1], Tool::KeepName(dead), run_file},
       1},
      {"after a commit, cut after the record, keep and run file",
       true,
       {record, Tool::KeepName(dead), run_file, members[0], members[1]},
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<rio_dir> memory = Tool::CreateMemoryDir();
    for (const WString& name : {members[0], members[1], run_file}) {
      std::unique_ptr<ro_file> file(memory->Create(name.c_str(), false, nullptr));
      ASSERT_NE(file, nullptr);
    }
    if (row.after_commit) {
      ASSERT_FALSE(Tool::WriteRecord(*memory, record));
      ASSERT_FALSE(Tool::WriteKeep(*memory, dead, {record}));
    } else {
      ASSERT_FALSE(Tool::WriteKeep(*memory, dead, {}));
    }
    StagingWithCutListing staging(std::move(memory), row.listed);
    staging.CutAfter(row.whole);
    Tool::StagingRun run(staging);
    run.Begin();
    if (row.after_commit) run.RemoveLeftCommits(box_path, u"BackupD.ybk");
    for (const WString& name : row.listed)
      EXPECT_TRUE(Exists(staging, name)) << Tool::Utf8(name) << " went on a cut listing";
    staging.CutAfter(row.listed.size());
    if (row.after_commit)
      run.RemoveLeftCommits(box_path, u"BackupD.ybk");
    else
      Tool::StagingRun(staging).Begin();
    for (const WString& name : row.listed)
      EXPECT_FALSE(Exists(staging, name)) << Tool::Utf8(name) << " stayed on a whole listing";
  }
}

}  // namespace
