// An output never shares bytes with an input: every command of ov_fsproc
// and ov_mediaimg that writes a file, given as output another name or node
// of what it reads (the file itself, a hard or symbolic link, a path
// through "..", a bind mount, another device node, the file's loop device,
// the loop device's file, a second loop of one file, a loop over part of
// the file as a partition of a disk image is, a mapped device over a loop),
// is refused as a usage error before it writes: the input keeps its bytes
// and nothing is left beside it. One image set serves every row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

const char kSbin[] = "PATH=$PATH:/usr/sbin:/sbin; ";

// A command line with IN for the input and OUT for the output, and which
// of the input's names may be the very output (the same file or device):
// a copy onto its own volume is a move in place, and an image may follow
// itself as its previous session when it is a regular file.
struct Slot {
  const char* name;
  const char* program;  // "fsproc" or "mediaimg"
  const char* line;
  enum { kNone, kSameNode, kSameFile } mayBe;
  bool tree;  // the input is a file of the built tree, not a name on the line
};

const Slot kSlots[] = {
    {"Bitmap", "fsproc", "bitmap {IN} --out {OUT}", Slot::kNone, false},
    {"ListOut", "fsproc", "list {IN} --out {OUT}", Slot::kNone, false},
    {"ListFilterOut", "fsproc", "list {IN} --filter-out {OUT}", Slot::kNone, false},
    {"HashOut", "fsproc", "hash {IN} --out {OUT}", Slot::kNone, false},
    {"ListSelect", "fsproc", "list {W} --select {IN} --out {OUT}", Slot::kNone, false},
    {"HashPrevious", "fsproc", "hash {W} --previous {IN} --out {OUT}", Slot::kNone, false},
    {"CopyKeep", "fsproc", "copy {W} {OUT} --keep {IN}", Slot::kNone, false},
    {"FixupKeep", "fsproc", "fixup {OUT} --keep {IN}", Slot::kNone, false},
    {"Copy", "fsproc", "copy {IN} {OUT}", Slot::kSameNode, false},
    {"Fat", "mediaimg", "fat --out {OUT} {IN}", Slot::kNone, false},
    {"BuildDisk", "mediaimg", "build --out {OUT} {D}/t2 --disk {IN}", Slot::kNone, false},
    {"BuildBoot", "mediaimg", "build --out {OUT} {D}/t2 --boot {IN}", Slot::kNone, false},
    {"BuildFatFile", "mediaimg", "build --out {OUT} {D}/t2 --fat-file X.BIN={IN}", Slot::kNone,
     false},
    {"BuildSpecial", "mediaimg", "build --out {OUT} {D}/t2 --special x.bin={IN}", Slot::kNone,
     false},
    {"BuildTree", "mediaimg", "build --out {OUT} {D}/tree", Slot::kNone, true},
    {"BuildPrevious", "mediaimg", "build --out {OUT} {D}/t2 --previous {IN} --start 0",
     Slot::kSameFile, false},
};

// Two names of the volume's bytes: the input's and the output's.
struct Pair {
  const char* in;
  const char* out;
  const char* what;
  bool sameNode;  // one file or device reached twice
  bool regular;   // the output is a regular file
};

const Pair kPairs[] = {
    {"V", "V", "itself", true, true},
    {"V", "hard", "a hard link", true, true},
    {"V", "soft", "a symbolic link", true, true},
    {"V", "dotdot", "a path through ..", true, true},
    {"V", "bind", "a bind mount of the file", true, true},
    {"V", "L", "the file's loop device", false, false},
    {"L", "V", "the loop device's file", false, true},
    {"L", "node", "another device node of the loop device", true, false},
    {"L", "L2", "a second loop of one file", false, false},
    {"P", "V", "a loop over part of the file and the file", false, true},
    {"V", "P", "the file and a loop over part of it", false, false},
    {"P", "L", "a loop over part of the file and a loop over all of it", false, false},
};

// The image set: the volume V (an ext4 image inside the tree a build
// reads) and its names, another volume W, and a small tree t2.
class SharedBytes : public ::testing::TestWithParam<Slot> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir;
    const std::string d = dir_->File("");
    names_ = new std::map<std::string, std::string>;
    auto& n = *names_;
    n["D"] = dir_->File("").substr(0, d.size() - 1);
    n["V"] = dir_->File("tree/vol.img");
    n["W"] = dir_->File("other.img");
    fstest::Run("mkdir -p '" + d + "tree' '" + d + "t2' '" + d + "files' && echo t > '" + d +
                "t2/t.txt' && head -c 20000 /dev/urandom > '" + d + "files/data'");
    ready_ = fstest::Run(std::string(kSbin) + "mkfs.ext4 -q -F -O ^metadata_csum -d '" + d +
                         "files' '" + n["V"] + "' 4M && cp '" + n["V"] + "' '" + n["W"] + "'")
                 .exitCode == 0;
    n["hard"] = d + "hard.img";
    n["soft"] = d + "soft.img";
    n["dotdot"] = d + "tree/../tree/vol.img";
    fstest::Run("ln '" + n["V"] + "' '" + n["hard"] + "' && ln -s tree/vol.img '" + n["soft"] +
                "'");
    n["bind"] = d + "bind.img";
    fstest::Run("touch '" + n["bind"] + "'");
    bound_ = fstest::Run("mount --bind '" + n["V"] + "' '" + n["bind"] + "'").exitCode == 0;
    if (getuid() != 0) return;
    n["L"] = Attach("");
    n["L2"] = Attach("");
    // A partition of a disk image is a range of the file: loop devices get
    // no partition nodes in every container, and a loop over the range is
    // what the kernel makes of one.
    n["P"] = Attach("-o 1048576 --sizelimit 2097152");
    struct stat st {};
    if (!n["L"].empty() && stat(n["L"].c_str(), &st) == 0) {
      n["node"] = d + "node";
      if (mknod(n["node"].c_str(), S_IFBLK | 0600, st.st_rdev) != 0) n["node"].clear();
    }
  }

  static void TearDownTestSuite() {
    for (const std::string& loop : loops_) fstest::Run(std::string(kSbin) + "losetup -d " + loop);
    loops_.clear();
    if (bound_) fstest::Run("umount '" + (*names_)["bind"] + "'");
    delete dir_;
    delete names_;
  }

  static std::string Attach(const std::string& options) {
    const fstest::RunResult r = fstest::Run(std::string(kSbin) + "losetup -f --show " + options +
                                            " '" + (*names_)["V"] + "'");
    if (r.exitCode != 0) return "";
    loops_.push_back(r.out.substr(0, r.out.find('\n')));
    return loops_.back();
  }

  // The line of `slot` with the names of `pair`, quoted.
  static std::string Line(const Slot& slot, const Pair& pair) {
    const std::map<std::string, std::string> words = {{"{IN}", (*names_)[pair.in]},
                                                      {"{OUT}", (*names_)[pair.out]},
                                                      {"{W}", (*names_)["W"]},
                                                      {"{D}", (*names_)["D"]}};
    std::string line;
    for (const char* at = slot.line; *at != '\0';) {
      const char* end = *at == '{' ? std::strchr(at, '}') : nullptr;
      if (end == nullptr) {
        line += *at++;
        continue;
      }
      line += "'" + words.at(std::string(at, end + 1)) + "'";
      at = end + 1;
    }
    return line;
  }

  // The volumes' bytes and every name in the folder (a staged file left
  // behind too), read here rather than by a tool per row.
  static std::string State() {
    std::string state;
    for (const char* volume : {"V", "W"}) {
      std::ifstream in((*names_)[volume], std::ios::binary);
      std::string bytes(fstest::FileBytes((*names_)[volume]), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      state += bytes;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_->File("")))
      state += "\n" + entry.path().string();
    return state;
  }

  static fstest::ScratchDir* dir_;
  static std::map<std::string, std::string>* names_;
  static std::vector<std::string> loops_;
  static bool ready_, bound_;
};

fstest::ScratchDir* SharedBytes::dir_ = nullptr;
std::map<std::string, std::string>* SharedBytes::names_ = nullptr;
std::vector<std::string> SharedBytes::loops_;
bool SharedBytes::ready_ = false;
bool SharedBytes::bound_ = false;

TEST_P(SharedBytes, OutputOverAnInputIsRefused) {
  ASSERT_TRUE(ready_) << "the volume could not be made";
  const Slot& slot = GetParam();
  const std::string program = std::string(slot.program) == "fsproc"
                                  ? std::string(OV_FSPROC)
                                  : TestSupport::BinaryPath("ov_mediaimg");
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  const std::string d = dir_->File("");
  const std::string before = State();
  std::string skipped;
  for (const Pair& pair : kPairs) {
    if ((slot.tree && std::string(pair.in) != "V") ||
        (pair.sameNode && slot.mayBe == Slot::kSameNode) ||
        (pair.sameNode && pair.regular && slot.mayBe == Slot::kSameFile))
      continue;
    if ((*names_)[pair.in].empty() || (*names_)[pair.out].empty() ||
        (std::string(pair.out) == "bind" && !bound_)) {
      skipped += std::string(" ") + pair.what + ";";
      continue;
    }
    const std::string line = Line(slot, pair);
    SCOPED_TRACE(std::string(pair.what) + ": " + line);
    // A refusal ends before the program allocates much: the leak check at
    // its exit, which costs more than the run, is left to the other tests.
    const fstest::RunResult r =
        fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + program + " " + line + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("): refused, as writing it would destroy what the command reads"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(State() == before) << "a volume changed, or a file was left in the folder";
  }
  if (!skipped.empty())
    std::cout << "not here (root, losetup or mount --bind refused):" << skipped << "\n";
}

std::string SlotName(const ::testing::TestParamInfo<Slot>& info) {
  return std::string(info.param.program) + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Commands, SharedBytes, ::testing::ValuesIn(kSlots), SlotName);

}  // namespace
