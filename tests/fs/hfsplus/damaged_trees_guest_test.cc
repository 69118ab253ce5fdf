// The attributes and catalog B-trees of a volume the Linux HFS+ driver wrote
// in the test guest (our unjournaled format, then folders, files and 21
// extended attributes set by the host's setfattr run in the guest), each
// damaged at one named place: the whole check refuses every kind (a header
// damage as an HFS+ volume, not as an unrecognised one), and a copy
// into a new image and a copy onto itself at the same size refuse it too,
// leaving the destination's and the source's bytes as they were. The guest's
// driver confirms each kind: it loses extended attributes, cannot open a
// file it lists, or refuses to mount the volume. The same table holds the volume's healthy twins,
// the volume as written and the one whose attributes file's total blocks is one less than its
// extents (which the driver mounts and reads whole): both check clean, and their copies mount in
// the guest and read back equal. The driver leaves the attributes file's clump size zero, which
// fsck.hfsplus names and the check takes with a note; every row starts from the volume with that
// mended, so that fsck.hfsplus judges the row's own damage alone.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/guest_volumes.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using namespace resizer::hfsplus;

constexpr uint64_t kMiB = 1 << 20;
// Just below the size from which our format adds a journal: the driver
// writes only unjournaled volumes.
constexpr uint64_t kVolumeBytes = 0x880000 - 512;
// The image is larger than the volume: the host's attribute tools lie at
// 9 MiB, and the volume's header is repeated 1024 bytes before the image's
// end, where the driver looks for it.
constexpr uint64_t kToolsAt = 9 * kMiB;
constexpr uint64_t kImageBytes = 12 * kMiB;
const char kToolFiles[] =
    "usr/bin/setfattr usr/bin/getfattr lib/x86_64-linux-gnu/libc.so.6 lib64/ld-linux-x86-64.so.2";

// Shell text after the shared `manifest`: `tools` unpacks the attribute
// tools from the first disk, `attrs DIR` prints an "xattr PATH NAME=0x..."
// line for each extended attribute the driver lists and can read.
const char kHelpers[] = R"sh(tools() {
  mkdir -p /tmp/x
  dd if=/dev/vda bs=1M skip=9 2>/dev/null | tar -xf - -C /tmp/x
}
run_tool() {
  t=$1; shift
  /tmp/x/lib64/ld-linux-x86-64.so.2 --library-path /tmp/x/lib/x86_64-linux-gnu /tmp/x/usr/bin/$t "$@"
}
attrs() {
  ( cd "$1" && run_tool getfattr -h -R -d -m user -e hex . 2>/dev/null |
    awk '/^# file: /{f=substr($0,9);next} /=/{print "xattr " f " " $0}' )
}
)sh";

// Folders and files, names whose capitals the driver folds (Latin-1, Cyrillic,
// Greek, Roman numerals: each capital files after the small letter of a
// smaller name), then seven attributes on each of a file, a folder and
// another file, so that two attribute records of one file sit side by side.
const char kFill[] = R"sh(tools
mount -t hfsplus /dev/vda /mnt
fill /mnt 40 1000000
cd /mnt
mkdir names
for n in Æb æa Жb жa Ωb ωa Ⅻb ⅻa; do echo "$n" > "names/$n"; done
for i in 1 2 3 4 5 6 7; do
  run_tool setfattr -n user.a$i -v "value of a$i" media/left
  run_tool setfattr -n user.d$i -v "folder value $i" Docs
  run_tool setfattr -n user.b$i -v "$(head -c $((i * 40)) /dev/zero | tr '\0' b)" media/big.bin
done
cd /
umount /mnt
mount -t hfsplus -o ro /dev/vda /mnt
manifest /mnt
attrs /mnt
umount /mnt
)sh";

using hfstest::Be16At;
using hfstest::Be32At;
using hfstest::Patch;
using hfstest::PatchBe16;
using hfstest::PatchBe32;

// A B-tree file's bytes in the image, found from the volume header and the
// tree's header node as the format lays them out: the file's blocks are
// those of its fork's eight extents, in order, and a node may cross from one
// extent into the next. Positions below are bytes of the file.
struct Tree {
  std::string image;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // first byte in the image, bytes
  uint32_t nodeSize = 0, totalNodes = 0, firstLeaf = 0;

  uint64_t Byte(uint64_t at) const {
    for (const auto& [first, bytes] : extents) {
      if (at < bytes) return first + at;
      at -= bytes;
    }
    ADD_FAILURE() << "byte " << at << " lies past the fork's extents";
    return 0;
  }
  uint16_t Be16(uint64_t at) const { return Be16At(image, Byte(at)); }
  uint32_t Be32(uint64_t at) const {
    return uint32_t{Be16(at)} << 16 | Be16(at + 2);  // the two halves may lie apart
  }
  void Put16(uint64_t at, uint16_t v) const { PatchBe16(image, Byte(at), v); }
  void Put32(uint64_t at, uint32_t v) const {
    Put16(at, static_cast<uint16_t>(v >> 16));
    Put16(at + 2, static_cast<uint16_t>(v));
  }
  uint64_t Node(uint32_t n) const { return uint64_t{n} * nodeSize; }
  // Where record `i` of node `n` begins.
  uint64_t Record(uint32_t n, uint32_t i) const {
    return Node(n) + Be16(Node(n) + nodeSize - 2 * (i + 1));
  }
  // The first leaf record, in key order, for which `match` holds (0: none).
  uint64_t FindRecord(const std::function<bool(uint64_t record)>& match) const {
    for (uint32_t n = firstLeaf, walked = 0; n != 0 && walked < totalNodes; ++walked) {
      for (uint32_t i = 0; i < Be16(Node(n) + kNodeRecords); ++i) {
        if (match(Record(n, i))) return Record(n, i);
      }
      n = Be32(Node(n) + kNodeForward);
    }
    ADD_FAILURE() << "no such record";
    return 0;
  }
};

Tree TreeOf(const std::string& image, uint32_t forkOffset) {
  const uint64_t blockSize = Be32At(image, kHeaderOffset + kHdrBlockSize);
  Tree t;
  t.image = image;
  for (uint32_t e = 0; e < kExtentsPerRecord; ++e) {
    const uint64_t at = kHeaderOffset + forkOffset + kForkExtents + e * kExtentBytes;
    const uint64_t count = Be32At(image, at + 4);
    if (count == 0) break;
    t.extents.push_back({Be32At(image, at) * blockSize, count * blockSize});
  }
  t.nodeSize = t.Be16(kHeaderRecordOffset + kBtNodeSize);
  t.totalNodes = t.Be32(kHeaderRecordOffset + kBtTotalNodes);
  t.firstLeaf = t.Be32(kHeaderRecordOffset + kBtFirstLeaf);
  return t;
}

// Attribute keys: length, pad, file ID, start block, name length, name.
constexpr uint32_t kAttrKeyFile = 4, kAttrKeyName = 14;
// Catalog keys: length, parent ID, name length, name.
constexpr uint32_t kCatKeyName = 8;

// Whether the catalog record at `at` is keyed "File number D.txt".
bool NamedFile(const Tree& t, uint64_t at, char digit) {
  const std::u16string name = u"File number ?.txt";
  if (t.Be16(at + kCatKeyName - 2) != name.size()) return false;
  for (size_t k = 0; k < name.size(); ++k) {
    const char16_t want = name[k] == u'?' ? static_cast<char16_t>(digit) : name[k];
    if (t.Be16(at + kCatKeyName + 2 * k) != want) return false;
  }
  return true;
}

struct Row {
  const char* kind;
  // Damages the image; empty `said`: a healthy twin.
  std::function<void(const std::string& image)> damage;
  const char* said;  // "0xRESULT message" of the refusal
};

const Row kRows[] = {
    {"the volume as the driver wrote it, its attributes clump size mended",
     [](const std::string&) {}, ""},
    {"attributes file's total blocks one less than its extents",
     [](const std::string& i) {
       const uint64_t at = kHeaderOffset + kHdrAttributesFork + kForkTotalBlocks;
       PatchBe32(i, at, Be32At(i, at) - 1);
     },
     ""},
    {"the catalog fork's second extent past the volume's end",
     [](const std::string& i) {
       const uint64_t extent = kHeaderOffset + kHdrCatalogFork + kForkExtents + kExtentBytes;
       ASSERT_NE(Be32At(i, extent + 4), 0u);
       PatchBe32(i, extent, Be32At(i, kHeaderOffset + kHdrTotalBlocks));
     },
     "0x70005 Invalid format."},
    {"attributes: the header's root is a free node",
     [](const std::string& i) {
       const Tree t = TreeOf(i, kHdrAttributesFork);
       // The first node the header's map marks free (most significant bit first).
       uint32_t n = 1;
       while (n < t.totalNodes && (t.Be16(kHeaderMapOffset + n / 16 * 2) >> (15 - n % 16)) & 1) ++n;
       ASSERT_LT(n, t.totalNodes);
       t.Put32(kHeaderRecordOffset + kBtRoot, n);
     },
     "0x7001D Node is corrupted."},
    {"attributes: a leaf's record count raised by one",
     [](const std::string& i) {
       const Tree t = TreeOf(i, kHdrAttributesFork);
       const uint64_t at = t.Node(t.firstLeaf) + kNodeRecords;
       t.Put16(at, t.Be16(at) + 1);
     },
     "0x7001D Node is corrupted."},
    {"attributes: a name's last character moves it after the next name of its file",
     [](const std::string& i) {
       const Tree t = TreeOf(i, kHdrAttributesFork);
       const uint64_t r = t.Record(t.firstLeaf, 0), next = t.Record(t.firstLeaf, 1);
       ASSERT_EQ(t.Be32(r + kAttrKeyFile), t.Be32(next + kAttrKeyFile));
       const uint16_t units = t.Be16(r + kAttrKeyName - 2);
       t.Put16(r + kAttrKeyName + 2 * (units - 1), '~');
     },
     "0x7001D Node is corrupted."},
    {"attributes: a name's character the driver cannot find again (U+00E1)",
     [](const std::string& i) {
       const Tree t = TreeOf(i, kHdrAttributesFork);
       // The last record of the first file: the next record is another
       // file's, so the key stays in order.
       const uint32_t file = t.Be32(t.Record(t.firstLeaf, 0) + kAttrKeyFile);
       uint32_t k = 0;
       while (t.Be32(t.Record(t.firstLeaf, k + 1) + kAttrKeyFile) == file) ++k;
       const uint64_t r = t.Record(t.firstLeaf, k);
       const uint16_t letter = t.Be16(r + kAttrKeyName + 2 * 5);  // "user.d7"
       ASSERT_TRUE(letter >= 'a' && letter <= 'z') << letter;
       t.Put16(r + kAttrKeyName + 2 * 5, 0x00E1);
     },
     "0x7001B Attribute list is corrupted."},
    {"attributes: an inline record's value size 0x7000",
     [](const std::string& i) {
       const Tree t = TreeOf(i, kHdrAttributesFork);
       const uint64_t r = t.Record(t.firstLeaf, 0);
       const uint64_t data = (r + 2 + t.Be16(r) + 1) & ~uint64_t{1};
       ASSERT_EQ(t.Be32(data), 0x10u);  // inline data
       t.Put32(data + 12, 0x7000);
     },
     "0x7001B Attribute list is corrupted."},
    {"catalog: a file name's first character moves it out of order",
     [](const std::string& i) {
       // "File number 1.txt" becomes "zile number 1.txt", before "File number 10.txt".
       const Tree t = TreeOf(i, kHdrCatalogFork);
       const uint64_t r = t.FindRecord([&](uint64_t at) { return NamedFile(t, at, '1'); });
       if (r != 0) t.Put16(r + kCatKeyName, 'z');
     },
     "0x7001D Node is corrupted."},
    {"catalog: a file name's last character the driver cannot find again (U+00E9)",
     [](const std::string& i) {
       // "File number 2.txt" becomes "File number 2.tx\u00E9": still before
       // "File number 20.txt", but listed under a name that opens nothing.
       const Tree t = TreeOf(i, kHdrCatalogFork);
       const uint64_t r = t.FindRecord([&](uint64_t at) { return NamedFile(t, at, '2'); });
       if (r != 0) t.Put16(r + kCatKeyName + 2 * 16, 0x00E9);
     },
     "0x7000E Directory is corrupted."},
};

// The driver leaves the clump size of the attributes file it creates zero,
// which fsck.hfsplus names ("Volume header needs minor repair") and the check
// takes with a note. Each row starts from the volume with the clump size its blocks
// make, in both headers, so that it judges its own damage.
void GiveAttributesClump(const std::string& image) {
  const uint64_t fork = kHdrAttributesFork;
  const uint32_t bytes = Be32At(image, kHeaderOffset + fork + kForkTotalBlocks) *
                         Be32At(image, kHeaderOffset + kHdrBlockSize);
  for (const uint64_t header : {uint64_t{kHeaderOffset}, kImageBytes - 1024})
    PatchBe32(image, header + fork + kForkClumpSize, bytes);
}

// Lines of `text` that start with `prefix`.
// The fatal failures the running test has reported so far.
int FatalFailures() {
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    n += result->GetTestPartResult(i).fatally_failed() ? 1 : 0;
  return n;
}

size_t CountLines(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST(HFSPlusDamagedTrees, RefusedByCheckAndEveryCopyAndConfirmedByTheDriver) {
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string fsproc = OV_FSPROC;
  const std::string volume = "\"$IMG.volume\"";
  const TestSupport::GuestVolume fixture = TestSupport::MakeGuestVolume(
      "hfsplus-trees", kImageBytes,
      fsproc + " format " + volume + " --type hfsplus --size " + std::to_string(kVolumeBytes) +
          " >/dev/null && " + fsproc + " copy " + volume + " \"$IMG\" --size " +
          std::to_string(kImageBytes) + " >/dev/null && rm -f " + volume + " && tar -chf - -C / " +
          kToolFiles + " | dd of=\"$IMG\" bs=1M seek=" + std::to_string(kToolsAt / kMiB) +
          " conv=notrunc 2>/dev/null",
      std::string(TestSupport::kGuestManifest) + fstest::kGuestFillTree + kHelpers + kFill);
  ASSERT_EQ(fixture.error, "");
  ASSERT_EQ(CountLines(fixture.manifest, "xattr "), 21u) << fixture.manifest;

  // The volume as the driver left it: its attributes file's clump size
  // zero, which the check takes with a note.
  EXPECT_EQ(Be32At(fixture.image, kHeaderOffset + kHdrAttributesFork + kForkClumpSize), 0u);
  fstest::RunResult asLeft = fstest::FsProc("check " + fixture.image + " --full");
  EXPECT_EQ(asLeft.keys["verdict"], "clean") << asLeft.out;
  EXPECT_EQ(asLeft.keys["notes"], "0x1") << asLeft.out;
  if (fstest::Run("command -v fsck.hfsplus").exitCode == 0) {
    const fstest::RunResult fsck = fstest::Run("fsck.hfsplus -fn '" + fixture.image + "' 2>&1");
    EXPECT_NE(fsck.out.find("Volume header needs minor repair"), std::string::npos) << fsck.out;
  }

  fstest::ScratchDir dir;
  {
    // The fix-up after a restore gives it a clump size, in both headers,
    // as every copy does: fsck.hfsplus finds nothing to repair in its
    // result.
    const std::string fixed = dir.File("fixed.img");
    ASSERT_TRUE(TestSupport::CopyImage(fixture.image, fixed));
    fstest::RunResult fixup = fstest::FsProc("fixup " + fixed + " --keep /dev/null");
    EXPECT_EQ(fixup.keys["result"], "0x0") << fixup.out;
    const uint32_t clump = Be32At(fixed, kHeaderOffset + kHdrAttributesFork + kForkClumpSize);
    EXPECT_NE(clump, 0u);
    EXPECT_EQ(Be32At(fixed, kImageBytes - 1024 + kHdrAttributesFork + kForkClumpSize), clump);
    if (fstest::Run("command -v fsck.hfsplus").exitCode == 0) {
      const fstest::RunResult fsck = fstest::Run("fsck.hfsplus -fn '" + fixed + "' 2>&1");
      EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
      EXPECT_EQ(fsck.out.find("needs minor repair"), std::string::npos) << fsck.out;
    }
  }
  std::vector<fstest::GuestDisk> judged;
  std::vector<std::string> judgedKinds;
  std::vector<bool> judgedHealthy;
  for (size_t n = 0; n < std::size(kRows); ++n) {
    const Row& row = kRows[n];
    SCOPED_TRACE(row.kind);
    const bool healthy = row.said[0] == '\0';
    const hfstest::Said said = hfstest::SplitSaid(row.said);
    const std::string image = dir.File("row" + std::to_string(n) + ".img");
    if (!TestSupport::CopyImage(fixture.image, image)) {
      ADD_FAILURE() << "no copy of the fixture";
      continue;
    }
    GiveAttributesClump(image);
    // A damage that could not be made ends its own row only.
    const int fatalBefore = FatalFailures();
    row.damage(image);
    if (FatalFailures() != fatalBefore) continue;
    const std::string source = fstest::Sha256(image, 0, kImageBytes);

    fstest::RunResult check = fstest::FsProc("check " + image + " --full");
    EXPECT_EQ(check.keys["type"], "hfsplus");
    EXPECT_EQ(check.keys["verdict"], healthy ? "clean" : "errors") << check.out;
    EXPECT_EQ(check.keys["result"], healthy ? "0x0" : said.result);
    EXPECT_EQ(check.keys["message"], said.message);

    // A copy into an image of its own, bigger than the volume.
    const std::string copy = dir.File("copy" + std::to_string(n) + ".img");
    fstest::WriteRandomFile(copy, kImageBytes, static_cast<uint32_t>(n));
    const std::string before = fstest::Sha256(copy, 0, kImageBytes);
    fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy);
    if (healthy) {
      EXPECT_EQ(c.keys["result"], "0x0") << c.out;
      EXPECT_EQ(fstest::FsProc("check " + copy + " --full").keys["verdict"], "clean");
    } else {
      EXPECT_NE(c.exitCode, 0);
      EXPECT_EQ(c.keys["message"], said.message);
      EXPECT_EQ(fstest::Sha256(copy, 0, kImageBytes), before) << "the refused copy wrote";
    }
    // A copy onto itself at the same size.
    // A copy onto itself at the same size: a refused one writes nothing.
    c = fstest::FsProc("copy " + image + " " + image);
    EXPECT_EQ(c.exitCode == 0, healthy) << c.out;
    EXPECT_EQ(c.keys["message"], said.message);
    if (healthy)
      EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
    else
      EXPECT_EQ(fstest::Sha256(image, 0, kImageBytes), source) << "the copy onto itself wrote";
    // A label, the dirty flag and the fix-up refuse it too, writing nothing.
    if (!healthy) fstest::ExpectEveryWriteToItRefuses(image, said.message);

    judged.push_back({healthy ? copy : image, "hfsplus"});
    judgedKinds.push_back(row.kind);
    judgedHealthy.push_back(healthy);
  }

  // One boot reads every damaged volume and every healthy copy back through
  // the driver, with the attribute tools of a copy of the fixture as /dev/vda.
  std::string script = std::string(TestSupport::kGuestManifest) + kHelpers + "tools\n";
  for (size_t n = 0; n < judged.size(); ++n) {
    const std::string device = std::string("/dev/vd") + static_cast<char>('b' + n);
    script += "echo '@@ " + std::to_string(n) + " read'\nmkdir -p /m" + std::to_string(n) +
              "\nif mount -t hfsplus -o ro " + device + " /m" + std::to_string(n) +
              "; then manifest /m" + std::to_string(n) + " || true; attrs /m" + std::to_string(n) +
              " || true; umount /m" + std::to_string(n) + "; else echo 'mount refused'; fi\n";
  }
  std::vector<std::string> images{dir.File("tools.img")};
  ASSERT_TRUE(TestSupport::CopyImage(fixture.image, images[0]));
  for (const fstest::GuestDisk& d : judged) images.push_back(d.image);
  const TestSupport::GuestRun run = TestSupport::RunInGuest(script, images);
  if (run.status == 77) GTEST_SKIP() << run.out;
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<fstest::GuestReadBack> read = fstest::SplitGuestOutput(run.out, judged.size());
  for (size_t n = 0; n < read.size(); ++n) {
    SCOPED_TRACE(judgedKinds[n]);
    const std::string& seen = read[n].manifest;
    if (judgedHealthy[n]) {
      EXPECT_EQ(seen, fixture.manifest);
      continue;
    }
    // The driver loses what the damage hides: attributes it cannot read,
    // or a file it lists but cannot open.
    const size_t attributes = CountLines(seen, "xattr ");
    const bool unopened = seen.find("No such file or directory") != std::string::npos;
    const bool unmounted = seen.find("mount refused") != std::string::npos;
    EXPECT_TRUE(attributes < 21 || unopened || unmounted)
        << attributes << " attributes read back; the driver's listing:\n"
        << seen.substr(0, 2000);
  }
}

}  // namespace
