// The Linux swap processor: areas made by mkswap are detected and read, our
// formats, copies and new labels are read by blkid and swaplabel, and
// headers no swap area can have are refused clearly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_test_support.h"
#include "fs/framework/request.h"
#include "fs/swap/swap_processor.h"

namespace resizer {
namespace {

// The assignment ends in a semicolon rather than standing before one command, so the longer search
// path holds for the whole shell line, including what follows an &&.
const char* kTools = "PATH=$PATH:/usr/sbin:/sbin; ";

// blkid's view of an image: its LABEL, UUID and TYPE values.
std::map<std::string, std::string> Blkid(const std::string& img) {
  // blkid runs once for each key, so each output holds one bare value. A value blkid does not
  // report becomes an empty string, which is also what an unrecognised image gives for TYPE.
  std::map<std::string, std::string> values;
  for (const char* key : {"LABEL", "UUID", "TYPE", "VERSION"}) {
    fstest::RunResult r =
        fstest::Run(std::string(kTools) + "blkid -p -o value -s " + key + " '" + img + "'");
    values[key] = r.out.empty() ? "" : r.out.substr(0, r.out.find('\n'));
  }
  return values;
}

// Cuts the value out of swaplabel's "LABEL: " line. For "LABEL: old" at offset 0 the newline is at
// 10, so 10 - 0 - 7 = 3 characters are taken. "?" stands for a missing label line, which keeps it
// apart from an empty label.
std::string SwapLabel(const std::string& img) {
  fstest::RunResult r = fstest::Run(std::string(kTools) + "swaplabel '" + img + "'");
  const size_t at = r.out.find("LABEL: ");
  return at == std::string::npos ? "?" : r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
}

class SwapTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkswap", "blkid", "swaplabel"}) {
      // A missing tool fails the test instead of skipping it. A fatal failure in SetUp also keeps
      // gtest from running the test body.
      if (!fstest::HaveTool(tool)) GTEST_FAIL() << tool << " is not installed";
    }
  }
  // Makes an 8 MiB file and runs mkswap on it. The options go into the shell line unquoted so that
  // they split into separate arguments. The check is an EXPECT because the fatal ASSERT forms
  // cannot be used in a function that returns a value; a failed mkswap is therefore recorded and
  // the image's path still returned.
  std::string MakeSwap(const std::string& name, const std::string& options) {
    const std::string img = dir.File(name);
    EXPECT_EQ(fstest::Run(std::string(kTools) + "truncate -s 8M '" + img + "' && mkswap " +
                          options + " '" + img + "' >/dev/null")
                  .exitCode,
              0);
    return img;
  }
  fstest::ScratchDir dir;
};

TEST_F(SwapTools, MkswapAreasAreDetectedAndRead) {
  const std::string img = MakeSwap("mk.img", "-L swap-one -U 0c4a8e55-1c4f-4b3e-9f7e-2ad1e2b5a7c1");
  // The page count must not depend on the sector size: 8 MiB / 4096 = 2048 pages under both. The
  // one used block is the header page.
  for (const char* ss : {"512", "4096"}) {
    SCOPED_TRACE(ss);
    fstest::RunResult d = fstest::FsProc("detect " + img + " --sector-size " + ss);
    EXPECT_EQ(d.keys["type"], "swap");
    EXPECT_EQ(d.keys["block_size"], "4096");
    EXPECT_EQ(d.keys["blocks"], "2048");
    fstest::RunResult b = fstest::FsProc("bitmap " + img + " --sector-size " + ss);
    EXPECT_EQ(b.keys["used_blocks"], "1");
    EXPECT_EQ(fstest::FsProc("label " + img + " --sector-size " + ss).keys["label"], "swap-one");
  }
  // The same image goes through the library directly, to reach fields such as the UUID and the
  // free count. The partition holds only a raw pointer to the disk, so file has to outlive its use
  // through v.
  PartitionInformation v;
  Common::Error error;
  auto file = Fdisk::FileDisk::Open(img, 512, false, &error);
  ASSERT_TRUE(file);
  v.disk = file.get();
  v.size = file->GetSize();
  v.allowedTypes = kAllTypes;
  ASSERT_FALSE(DetectFileSystem(v));
  // The bytes stand in the order of the UUID's text form, with no swapping of the first three
  // groups.
  const uint8_t uuid[16] = {0x0c, 0x4a, 0x8e, 0x55, 0x1c, 0x4f, 0x4b, 0x3e,
                            0x9f, 0x7e, 0x2a, 0xd1, 0xe2, 0xb5, 0xa7, 0xc1};
  EXPECT_EQ(std::memcmp(v.volumeId, uuid, 16), 0);
  // All 2048 pages but the header page are free.
  EXPECT_EQ(v.freeBlocks, 2047u);
  EXPECT_EQ(v.directoryCount, 0u);
}

TEST_F(SwapTools, FormatsCopiesAndLabelsAreReadByBlkidAndSwaplabel) {
  const std::string fmt = dir.File("fmt.img");
  fstest::RunResult f =
      fstest::FsProc("format " + fmt + " --type swap --size 16777216 --label backup-swap");
  ASSERT_EQ(f.keys["result"], "0x0") << f.keys["message"];
  auto ids = Blkid(fmt);
  EXPECT_EQ(ids["TYPE"], "swap");
  // The version is the header's version field, not the digit at the end of the SWAPSPACE2 magic.
  EXPECT_EQ(ids["VERSION"], "1");
  EXPECT_EQ(ids["LABEL"], "backup-swap");
  EXPECT_EQ(SwapLabel(fmt), "backup-swap");
  // 16777216 / 4096 = 4096 pages; the copy below, at twice the size, has 8192.
  EXPECT_EQ(fstest::FsProc("detect " + fmt).keys["blocks"], "4096");

  // A copy is a new header on the destination with the source's UUID and
  // label, sized for the destination.
  const std::string big = dir.File("big.img");
  fstest::RunResult c = fstest::FsProc("copy " + fmt + " " + big + " --size 33554432");
  ASSERT_EQ(c.keys["result"], "0x0") << c.keys["message"];
  EXPECT_EQ(Blkid(big)["UUID"], ids["UUID"]);
  EXPECT_EQ(Blkid(big)["LABEL"], "backup-swap");
  EXPECT_EQ(fstest::FsProc("detect " + big).keys["blocks"], "8192");

  // A new label: at most 16 bytes; a longer one is refused.
  const std::string mk = MakeSwap("relabel.img", "-L old");
  const std::string uuid = Blkid(mk)["UUID"];
  // The limit counts bytes, not characters: these 16 characters take 17 bytes in UTF-8, because
  // the last one needs two. The old label must survive the refusal.
  EXPECT_EQ(fstest::FsProc("label " + mk + " 'Auslagerungsdatö'").exitCode, 2);
  EXPECT_EQ(SwapLabel(mk), "old");
  fstest::RunResult l = fstest::FsProc("label " + mk + " 'Auslagerungsdat'");
  ASSERT_EQ(l.keys["result"], "0x0") << l.keys["message"];
  EXPECT_EQ(SwapLabel(mk), "Auslagerungsdat");
  EXPECT_EQ(l.keys["label"], "Auslagerungsdat");
  EXPECT_EQ(Blkid(mk)["UUID"], uuid);

  // A version-1 header with a bad-page list keeps it: only the label field
  // changes.
  const std::string bad = MakeSwap("bad.img", "-L worn");
  {
    // Opening for both input and output keeps the rest of the image; output alone would truncate
    // it. The seek back to 0 is needed between reading and writing the stream, and the enclosing
    // block closes it before the next program reads the file.
    std::fstream io(bad, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> page(4096);
    io.read(page.data(), 4096);
    Common::StoreLe32(page.data() + 1032, 3);
    // The entries are 100, 107 and 114: distinct, ascending and inside the area's 2048 pages, so
    // the reader accepts the list.
    for (uint32_t i = 0; i < 3; ++i) Common::StoreLe32(page.data() + 1536 + 4 * i, 100 + 7 * i);
    io.seekp(0);
    io.write(page.data(), 4096);
  }
  const auto FirstPage = [](const std::string& img) {
    std::ifstream in(img, std::ios::binary);
    std::string page(4096, '\0');
    in.read(page.data(), 4096);
    return page;
  };
  std::string before = FirstPage(bad);
  l = fstest::FsProc("label " + bad + " relabelled");
  ASSERT_EQ(l.keys["result"], "0x0") << l.keys["message"];
  std::string after = FirstPage(bad);
  // The explicit length of 16 keeps the padding zeros in the expected string; without it the
  // string would stop at the first zero.
  EXPECT_EQ(after.substr(1052, 16), std::string("relabelled\0\0\0\0\0\0", 16));
  // Putting the new label into the old page makes the comparison cover the other 4080 bytes, among
  // them the UUID and the bad-page list.
  before.replace(1052, 16, after.substr(1052, 16));
  EXPECT_EQ(after, before);
  EXPECT_EQ(SwapLabel(bad), "relabelled");
  // The disk needs the area's full length although only its first page is filled: a last page
  // beyond the placement is refused.
  fstest::MemoryDisk image(512, 8 * 2048);  // the 8 MiB area
  std::memcpy(image.bytes.data(), after.data(), after.size());
  LinuxSwapProcessor p;
  p.SetPlacement(&image, 512, 0, image.size, nullptr, 0);
  p.ReadSuperblock();
  EXPECT_EQ(p.badBlocks, 3u);

  fstest::RunResult tiny =
      fstest::FsProc("format " + dir.File("tiny.img") + " --type swap --size 4096");
  EXPECT_EQ(tiny.keys["message"],
            "Formatting is unavailable. The volume needs at least 40960 bytes (1 MiB); the "
            "destination has 4096 bytes.");
  // 65536 bytes is more than the 40960 needed, so this refusal comes from the 8192-byte cluster
  // and names no size.
  fstest::RunResult pages =
      fstest::FsProc("format " + dir.File("pg.img") + " --type swap --size 65536 --cluster 8192");
  EXPECT_EQ(pages.keys["message"], "Formatting is unavailable.");
}

// Headers written by hand on a disk in memory.
class SwapHeaders : public ::testing::Test {
 protected:
  // 32768 sectors of 512 bytes are 16 MiB, or 4096 pages, so 4095 is the highest last page that
  // fits.
  SwapHeaders() : disk(512, 4096 * 8) {}
  uint8_t* Page() { return disk.bytes.data(); }
  // Clears the page first, so nothing patched in by an earlier case remains. The default bad pages
  // are 1, 2, 3 and so on.
  void Version1(uint32_t lastPage, uint32_t badPages) {
    std::memset(Page(), 0, 4096);
    Common::StoreLe32(Page() + 1024, 1);
    Common::StoreLe32(Page() + 1028, lastPage);
    Common::StoreLe32(Page() + 1032, badPages);
    // The list starts at 1536 and the magic at 4086, which leaves room for 2550 / 4 = 637 whole
    // entries. Entry 638 would cover bytes 4084 to 4087 and run into the magic, so a larger count
    // is stored in the header but its extra entries are not written.
    for (uint32_t i = 0; i < badPages && i < 637; ++i)
      Common::StoreLe32(Page() + 1536 + 4 * i, i + 1);
    std::memcpy(Page() + 4086, "SWAPSPACE2", 10);
  }
  Common::Error Read(LinuxSwapProcessor* p, int32_t sectorSize = 512) {
    return fstest::Catch([&] {
      p->SetPlacement(&disk, sectorSize, 0, disk.size, nullptr, 0);
      p->ReadSuperblock();
    });
  }
  fstest::MemoryDisk disk;
};

TEST_F(SwapHeaders, BadPageListsAndVersions) {
  // Rows sit at the edges of the rules. The repeated entry turns the list 1, 2, 3 into 1, 2, 1;
  // the entry past the end is 101 where the last page is 100; with last page 2, bad pages 1 and 2
  // leave only the header. A last page of 2^32 - 1 would make a 32-bit page count wrap to 0.
  struct Case {
    const char* what;
    uint32_t lastPage, badPages;
    // Runs after Version1 has built the header, so it spoils one field of an otherwise complete
    // page. Null leaves the header as built.
    void (*patch)(uint8_t*);
    Common::ErrorCode code;
  } cases[] = {
      {"637 bad pages", 4095, 637, nullptr, 0},
      {"638 bad pages", 4095, 638, nullptr, kErrInvalidFileSystem},
      {"repeated entry", 4095, 3, [](uint8_t* p) { Common::StoreLe32(p + 1544, 1); },
       kErrInvalidFileSystem},
      {"entry 0", 4095, 1, [](uint8_t* p) { Common::StoreLe32(p + 1536, 0); },
       kErrInvalidFileSystem},
      {"entry past the end", 100, 1, [](uint8_t* p) { Common::StoreLe32(p + 1536, 101); },
       kErrInvalidFileSystem},
      {"version 2", 4095, 0, [](uint8_t* p) { Common::StoreLe32(p + 1024, 2); },
       kErrUnsupportedFSVersion},
      {"version 0", 4095, 0, [](uint8_t* p) { Common::StoreLe32(p + 1024, 0); },
       kErrInvalidFileSystem},
      {"last page 0", 0, 0, nullptr, kErrInvalidFileSystem},
      {"last page 2^32 - 1", 0xFFFFFFFF, 0, nullptr, kErrInvalidFileSystem},
      {"every page bad", 2, 2, nullptr, kErrInvalidFileSystem},
      {"longer than the placement", 8192, 0, nullptr, kErrInvalidPartitionSize},
      {"no magic", 4095, 0, [](uint8_t* p) { p[4086] = 'X'; }, kErrInvalidFileSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Version1(c.lastPage, c.badPages);
    if (c.patch) c.patch(Page());
    LinuxSwapProcessor p;
    Common::Error e = Read(&p);
    EXPECT_EQ(e.Code(), c.code) << fstest::Text(e);
    // These numbers belong to the 637-page row, the only one that expects success; another
    // accepted row would need its own.
    if (c.code == 0) {
      EXPECT_EQ(p.blockCount, 4096u);
      EXPECT_EQ(p.badBlocks, 637u);
      EXPECT_EQ(p.freeBlocks, 4096u - 637 - 1);
    }
  }
  // Detection asked for swap names the fault.
  Version1(4095, 638);
  PartitionInformation v;
  v.disk = &disk;
  v.size = disk.size;
  v.type = kFsLinuxSwap;
  v.allowedTypes = kAllTypes;
  Common::Error e = DetectFileSystem(v);
  EXPECT_EQ(e.Code(), kErrInvalidFileSystem);
  EXPECT_EQ(fstest::Text(e), "Invalid format.");
}

TEST_F(SwapHeaders, OldHeadersAndSectorSizes) {
  std::memset(Page(), 0, 4096);
  // The old header has no fields: from byte 0 it holds a bitmap in which a set bit marks a usable
  // page, and the magic ends the page.
  std::memcpy(Page() + 4086, "SWAP-SPACE", 10);
  Page()[0] = 1;  // page 0 only: nothing to swap to
  LinuxSwapProcessor none;
  EXPECT_EQ(Read(&none).Code(), kErrInvalidFileSystem);

  // Page n is bit n % 8 of byte n / 8. Pages 1 to 100 are set, then page 50 (byte 6, bit 2) is
  // cleared. The highest set bit gives 101 pages; taking off the header and the one bad page
  // leaves 99 free.
  for (uint32_t page = 1; page <= 100; ++page) Page()[page / 8] |= 1 << (page % 8);
  Page()[50 / 8] &= ~(1 << (50 % 8));
  for (int32_t ss : {512, 2048, 4096}) {
    SCOPED_TRACE(ss);
    // The sector count shrinks as the sector grows, so each disk stays 16 MiB long: 32768, 8192 or
    // 4096 sectors.
    fstest::MemoryDisk other(ss, 4096 * 8 * 512 / ss);
    std::memcpy(other.bytes.data(), Page(), 4096);
    LinuxSwapProcessor p;
    p.SetPlacement(&other, ss, 0, other.size, nullptr, 0);
    ASSERT_FALSE(fstest::Catch([&] { p.ReadSuperblock(); }));
    EXPECT_EQ(p.sectorsPerBlock, 4096u / ss);
    EXPECT_EQ(p.blockCount, 101u);
    EXPECT_EQ(p.badBlocks, 1u);
    EXPECT_EQ(p.freeBlocks, 99u);
  }

  // A new label turns an old header into a version-1 header with a zero
  // UUID.
  LinuxSwapProcessor p;
  ASSERT_FALSE(Read(&p));
  TargetParameters target;
  target.labelGiven = 1;
  std::copy_n(u"old-area", 8, target.label);
  p.SetVolumeLabel(&target);
  EXPECT_EQ(std::memcmp(Page() + 4086, "SWAPSPACE2", 10), 0);
  // The last page now stands in a field of its own, taken from the highest bit set in the old
  // bitmap.
  EXPECT_EQ(Common::LoadLe32(Page() + 1028), 100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Page()) + 1052), "old-area");
  EXPECT_TRUE(std::all_of(Page() + 1036, Page() + 1052, [](uint8_t b) { return b == 0; }));
}

TEST_F(SwapHeaders, SmallestSwapAreaHasTenPages) {
  PartitionInformation out;
  out.disk = &disk;
  // With 512-byte sectors the header page is sectors 0 to 7, so the bound of 9 on the transfers
  // below holds each one to that page.
  out.sectorSize = 512;
  out.size = disk.size;
  TargetParameters target;
  target.destinationType = kFsLinuxSwap;
  // Asks for the smallest volume, so the result is ten pages, with last page 9, and does not fill
  // the 16 MiB disk.
  target.minimalSize = 1;
  ASSERT_FALSE(
      RunRequest(kCreateDestination | kFormatDestination, &target, nullptr, &out, nullptr));
  EXPECT_EQ(out.blockCount, 10u);
  EXPECT_EQ(Common::LoadLe32(Page() + 1028), 9u);
  // Only the header page is written.
  for (const auto& t : disk.transfers) EXPECT_LT(t.first + t.count, 9u);
}

// blkid, swaplabel and mkswap know no swap area under ten pages, though the
// kernel swaps to one of two: a format or copy into less room is refused
// with the room it needs, one of ten pages is made and recognised by every
// peer, and a smaller area found on a disk is still read, as the kernel
// reads it.
TEST_F(SwapTools, AreasUnderTenPagesAreNotMade) {
  // 9 * 4096 + 2048 = 38912 bytes shows that a partial tenth page does not count as a page.
  const struct {
    uint64_t bytes;
    bool made;
  } sizes[] = {{2 * 4096, false}, {9 * 4096 + 2048, false}, {10 * 4096, true}, {11 * 4096, true}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.bytes);
    const std::string img = dir.File("s" + std::to_string(size.bytes) + ".img");
    fstest::RunResult f = fstest::FsProc("format " + img + " --type swap --size " +
                                         std::to_string(size.bytes) + " --label small");
    if (!size.made) {
      EXPECT_EQ(f.keys["message"],
                "Formatting is unavailable. The volume needs at least 40960 bytes (1 MiB); the "
                "destination has " +
                    std::to_string(size.bytes) + " bytes.");
      continue;
    }
    ASSERT_EQ(f.keys["result"], "0x0") << f.keys["message"];
    EXPECT_EQ(Blkid(img)["TYPE"], "swap");
    EXPECT_EQ(SwapLabel(img), "small");
  }
  // The smallest copy of a large area is ten pages, and blkid knows it.
  const std::string from = MakeSwap("from.img", "-L big");
  const std::string to = dir.File("to.img");
  // The 8 MiB source fits a 1 MiB destination because a swap copy carries over only the header's
  // identity. The destination has room for 256 pages, so the ten come from --minimize.
  fstest::RunResult c = fstest::FsProc("copy " + from + " " + to + " --size 1048576 --minimize");
  ASSERT_EQ(c.keys["result"], "0x0") << c.keys["message"];
  EXPECT_EQ(fstest::FsProc("detect " + to).keys["blocks"], "10");
  EXPECT_EQ(Blkid(to)["LABEL"], "big");

  // A two-page area written by hand: blkid does not know it, the kernel and
  // our reader do.
  const std::string two = dir.File("two.img");
  {
    std::vector<char> page(2 * 4096);
    Common::StoreLe32(page.data() + 1024, 1);
    // Last page 1 means two pages, 0 and 1, of which only page 1 can hold swapped data.
    Common::StoreLe32(page.data() + 1028, 1);
    std::memcpy(page.data() + 4086, "SWAPSPACE2", 10);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // blkid opens it.
    std::ofstream(two, std::ios::binary)
        .write(page.data(), static_cast<std::streamsize>(page.size()));
  }
  EXPECT_EQ(Blkid(two)["TYPE"], "");
  fstest::RunResult d = fstest::FsProc("detect " + two);
  EXPECT_EQ(d.keys["type"], "swap");
  EXPECT_EQ(d.keys["blocks"], "2");

  // The checks above have already run without root, and a failure among them still fails the test
  // despite the skip.
  if (getuid() != 0) GTEST_SKIP() << "swapon needs root";
  // Made by the ten-page round of the loop over sizes, so the name must match the one built there.
  const std::string smallest = dir.File("s40960.img");
  for (const std::string& img : {smallest, two}) {
    SCOPED_TRACE(img);
    fstest::RunResult loop = fstest::Run(std::string(kTools) + "losetup -f --show '" + img + "'");
    if (loop.exitCode != 0) GTEST_SKIP() << "losetup refused a loop device: " << loop.out;
    const std::string dev = loop.out.substr(0, loop.out.find('\n'));
    fstest::RunResult on = fstest::Run(std::string(kTools) + "swapon " + dev + " 2>&1");
    // Swap has to be turned off before the loop device is detached, as the kernel holds the device
    // while it swaps to it.
    if (on.exitCode == 0) fstest::Run(std::string(kTools) + "swapoff " + dev);
    // Detaching comes before the skip and the check below, because GTEST_SKIP returns at once and
    // would leave the loop device attached.
    fstest::Run(std::string(kTools) + "losetup -d " + dev);
    if (on.out.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "swapon is not permitted here: " << on.out;
    EXPECT_EQ(on.exitCode, 0) << on.out;
  }
}

}  // namespace
}  // namespace resizer
