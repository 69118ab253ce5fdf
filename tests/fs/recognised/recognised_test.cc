// The recognise-only processors: GFS2 volumes made by mkfs.gfs2 and HPFS,
// Oracle ASM and LVM2 physical volumes made by the fixture generator in
// testing/recognised_fixtures (checked with blkid) are detected with the
// geometry, identity and label their formats state, every other operation
// is refused without writing, and broken layouts are not taken for them.
#include <gtest/gtest.h>

#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_test_support.h"
#include "support/source_paths.h"

namespace {

// Put in front of a shell command line: the assignment holds for everything after the semicolon,
// so mkfs.gfs2 and blkid are found even where a user's PATH lacks the sbin directories.
const char* kTools = "PATH=$PATH:/usr/sbin:/sbin; ";

class Recognised : public ::testing::Test {
 protected:
  // A fixture of `kind` made with the generator's options.
  std::string Fixture(const std::string& name, const std::string& kind,
                      const std::string& options = "") {
    // Names must differ within a test, since each becomes a path in the same scratch directory.
    // The options reach the shell unquoted, so a caller quotes values inside them, as in --label
    // 'Ärger'.
    const std::string img = dir.File(name);
    const fstest::RunResult r = fstest::Run(
        "python3 '" + TestSupport::SourcePath("testing/recognised_fixtures/make_fixtures.py") +
        "' " + kind + " '" + img + "' " + options);
    // EXPECT, because an ASSERT cannot return from a function with a value. After a generator
    // failure the path is still returned and the caller goes on with it.
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return img;
  }
  // Always writes gfs2.img, a sparse 64 MiB file. -O suppresses the confirmation prompt, and
  // lock_nolock needs no cluster lock table.
  std::string Gfs2() {
    const std::string img = dir.File("gfs2.img");
    EXPECT_EQ(fstest::Run(std::string(kTools) + "truncate -s 64M '" + img +
                          "' && mkfs.gfs2 -O -p lock_nolock -j 1 '" + img + "' >/dev/null")
                  .exitCode,
              0);
    return img;
  }
  // -p probes the image itself, bypassing blkid's cache. The result is cut at the newline, and is
  // empty when blkid names no type.
  static std::string BlkidType(const std::string& img) {
    fstest::RunResult r =
        fstest::Run(std::string(kTools) + "blkid -p -o value -s TYPE '" + img + "'");
    return r.out.substr(0, r.out.find('\n'));
  }
  // gtest builds a new fixture object for each test, so hpfs.img in one test never meets hpfs.img
  // in another.
  fstest::ScratchDir dir;
};

TEST_F(Recognised, VolumesAreDetectedWithTheirGeometry) {
  // A missing tool fails the test instead of skipping it, and returns before any fixture is made.
  if (!fstest::HaveTool("mkfs.gfs2")) GTEST_FAIL() << "gfs2-utils is not installed";
  struct Case {
    std::string img;
    const char* blkid;
    const char* sectorSize;
    const char* type;
    // Counted in sectors of the size passed to detect: the LVM volume of 8192 sectors of 512 bytes
    // is 4 MiB, hence 1024 at 4096. ASM and GFS2 are expected to report 0.
    const char* blocks;
    // Initialisers run in order, so Gfs2() has made gfs2.img before the last row names it again
    // for the 4096-byte run.
    const char* label;
  } cases[] = {
      {Fixture("hpfs.img", "hpfs", "--label Daten --sectors 3000"), "hpfs", "512", "hpfs", "3000",
       "Daten"},
      {Fixture("hpfs_big.img", "hpfs", "--big-total --sectors 2000 --label 'Ärger'"), "hpfs", "512",
       "hpfs", "2000", "Ärger"},
      {Fixture("hpfs_blank.img", "hpfs", "--zero-label"), "hpfs", "512", "hpfs", "4096", ""},
      {Fixture("asm.img", "asm", "--label DATA01"), "oracleasm", "512", "asm", "0", ""},
      {Fixture("lvm.img", "lvm", "--sectors 8192"), "LVM2_member", "512", "lvm", "8192", ""},
      {Fixture("lvm4k.img", "lvm", "--sectors 8192"), "LVM2_member", "4096", "lvm", "1024", ""},
      {Gfs2(), "gfs2", "512", "gfs2", "0", ""},
      {dir.File("gfs2.img"), "gfs2", "4096", "gfs2", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.img + " " + c.sectorSize);
    EXPECT_EQ(BlkidType(c.img), c.blkid);  // the fixture is what its format says
    fstest::RunResult d = fstest::FsProc("detect " + c.img + " --sector-size " + c.sectorSize);
    EXPECT_EQ(d.keys["type"], c.type);
    EXPECT_EQ(d.keys["result"], "0x0") << d.keys["message"];
    EXPECT_EQ(d.keys["blocks"], c.blocks);
    fstest::RunResult l = fstest::FsProc("label " + c.img + " --sector-size " + c.sectorSize);
    EXPECT_EQ(l.keys["label"], c.label);
  }
}

TEST_F(Recognised, EveryOtherOperationIsRefusedWithoutWriting) {
  const std::string images[] = {Fixture("hpfs.img", "hpfs"), Fixture("asm.img", "asm"),
                                Fixture("lvm.img", "lvm")};
  for (const std::string& img : images) {
    const std::string commands[] = {"check " + img,          "bitmap " + img,
                                    "label " + img + " NEW", "copy " + img + " " + img + ".copy",
                                    "list " + img,           "hash " + img};
    for (const std::string& command : commands) {
      SCOPED_TRACE(command);
      // Hashed anew before each command, so a change is blamed on the command that made it.
      const std::string before = fstest::Sha256(img, 0, 2 << 20);
      fstest::RunResult r = fstest::FsProc(command);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_FALSE(r.keys["message"].empty());
      EXPECT_EQ(fstest::Sha256(img, 0, 2 << 20), before);
    }
  }
  // GFS2 can join here because no existing volume, and so no mkfs.gfs2, is needed.
  for (const char* type : {"hpfs", "asm", "lvm", "gfs2"}) {
    fstest::RunResult f = fstest::FsProc("format " + dir.File(std::string("new_") + type) +
                                         " --type " + type + " --size 1048576");
    EXPECT_EQ(f.keys["message"], std::string("Formatting is not offered for ") + type + " volumes.")
        << type;
  }
  // The loop above only wants some message; this pins the wording for one case.
  EXPECT_EQ(fstest::FsProc("check " + images[0]).keys["message"], "Unsupported file system.");
}

TEST_F(Recognised, BrokenLayoutsAreRefused) {
  struct Case {
    const char* what;
    std::string img;
    const char* sectorSize;
    const char* type;
    // 0x70005 goes with a layout not recognised at all, 0x70006 with one whose type is still
    // reported but whose stated size exceeds the image.
    const char* result;
  } cases[] = {
      {"HPFS on 4096-byte sectors", Fixture("h4k.img", "hpfs"), "4096", "unknown", "0x70005"},
      {"HPFS directory band of the wrong size", Fixture("hband.img", "hpfs", "--band-error 1"),
       "512", "unknown", "0x70005"},
      {"HPFS longer than the image", Fixture("hlong.img", "hpfs", "--sectors 4096"), "512", "hpfs",
       "0x70006"},
      {"LVM longer than the image",
       Fixture("llong.img", "lvm", "--sectors 4096 --device-size 4194304"), "512", "lvm",
       "0x70006"},
  };
  // Index 2 is the "HPFS longer than the image" row, so keep the order. Its 4096 sectors take 2
  // MiB; cutting the file to 1 MiB leaves the stated size too large.
  ASSERT_EQ(fstest::Run("truncate -s 1M '" + cases[2].img + "'").exitCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fstest::RunResult d = fstest::FsProc("detect " + c.img + " --sector-size " + c.sectorSize);
    EXPECT_EQ(d.keys["type"], c.type);
    EXPECT_EQ(d.keys["result"], c.result);
    if (std::string(c.result) == "0x70006") {
      EXPECT_EQ(d.keys["message"], "Invalid partition size.");
    }
  }
  // An LVM header offset that leaves no room for the PV header in the
  // label's sector.
  const std::string img = Fixture("loff.img", "lvm");
  // r+b edits in place; a w mode would empty the image.
  FILE* f = std::fopen(img.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  uint8_t offset[4];
  // The PV header starts with a 32-byte identifier and an 8-byte device size: 473 + 40 = 513, one
  // byte past a 512-byte sector, while 472 would just fit.
  Common::StoreLe32(offset, 473);
  // The label is in the second sector, and its header offset field is at byte 20.
  std::fseek(f, 512 + 20, SEEK_SET);
  ASSERT_EQ(std::fwrite(offset, 1, 4, f), 4u);
  // Closing flushes the buffered bytes, which the detect process must see.
  std::fclose(f);
  EXPECT_EQ(fstest::FsProc("detect " + img).keys["type"], "unknown");
}

}  // namespace
