// The output scanners against the lines the recording programs print,
// including lines that almost match and numbers beyond 32 bits.
#include "media/recording_scanners.h"

#include <gtest/gtest.h>

namespace {

using namespace backupmedia;

// Feeds literal program output to the scanners and compares the values they extract. Most scanners
// are plain functions that return a fresh result, so their cases are independent. ScanDvdProbe
// instead fills a structure the caller passes, and BurnOutputScanner keeps its findings between
// calls and returns how much of the text it has finished with. Near misses matter as much as
// matches: a line that fails to match must leave the default or the earlier value alone.
TEST(RecordingScanners, Atip) {
  struct Case {
    const char* output;
    bool decided;
    uint32_t capacity;
  };
  const Case cases[] = {
      {"  ATIP start of lead out: 359849 (79:59/74)\n", true, 358248},
      {"  ATIP start of lead out: 358400 (79:40/50)\n", true, 358248},
      {"  ATIP start of lead out: 153 (00:02:03)\n", true, 1},
      {"  ATIP start of lead out: 152 (00:02:02)\n", true, 0},
      {"ATIP start of lead in:  -150 (00:00/00)\n", true, kAtipDvd},
      {"blah mmc_mdvd blah\n", true, kAtipDvd},
      {"Found DVD+RW media: using cdr_mdvd\n", true, kAtipDvd},
      {"Found DVD\n media\n", false, 332848},  // across lines
      {"  No disk / Wrong disk!\nmmc_mdvd\n", true, 0},
      {"something else\n", false, 332848},
      {"ATIP start of lead out: 4294967296 (xx)\n", false, 332848},  // beyond 32 bits
      {"ATIP start of lead out:12345 (x)\n", false, 332848},         // no blank
  };
  for (const Case& c : cases) {
    const AtipResult r = ScanAtip(c.output);
    EXPECT_EQ(r.decided, c.decided) << c.output;
    EXPECT_EQ(r.capacity, c.capacity) << c.output;
  }
}

TEST(RecordingScanners, TocAndMultisessionInfo) {
  TableOfContents toc = ScanTableOfContents(
      "first: 1 last 2\n"
      "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
      "track:   2 lba:     11400 (    45600) 02:34:00 adr: 1 control: 4 mode: 1\r\n"
      "track:   3 lba:     99 (x)\rprogress\n"  // a lone '\r' spoils the line
      "track:lout lba:     20000 (    80000) 04:28:50 adr: 1 control: 4 mode: -1\n");
  EXPECT_TRUE(toc.leadOutSeen);
  // Track 2 ends in "\r\n" and still counts. Had the spoiled line of track 3 matched, this would
  // be 99.
  EXPECT_EQ(toc.lastTrackLba, 11400u);
  EXPECT_EQ(toc.leadOutLba, 20000u);
  toc = ScanTableOfContents("track:lout lba: 0 (0)\n");
  // A lead-out at 0 is turned into this high value, while output without a lead-out line leaves 0
  // and leadOutSeen false.
  EXPECT_EQ(toc.leadOutLba, 0xFFFF0000u);
  toc = ScanTableOfContents("first: 1 last 0\n\n");
  EXPECT_FALSE(toc.leadOutSeen);
  EXPECT_EQ(toc.leadOutLba, 0u);
  toc = ScanTableOfContents("track:lout lba: 99999999999 (0)\n");
  EXPECT_FALSE(toc.leadOutSeen);

  // The first matching line decides; the second pair, 200,300, is ignored.
  MultisessionInfo ms = ScanMultisessionInfo("0,11702\n200,300\n");
  EXPECT_TRUE(ms.found);
  EXPECT_EQ(ms.lastStart, 0u);
  EXPECT_EQ(ms.nextStart, 11702u);
  // The line must end right after the second number, so one trailing blank spoils it. The next
  // value, 4294967296, is 2^32, one more than 32 bits hold.
  EXPECT_FALSE(ScanMultisessionInfo("0,11702 \n").found);
  EXPECT_FALSE(ScanMultisessionInfo("0,4294967296\n").found);
  EXPECT_FALSE(ScanMultisessionInfo("0,1").found);  // no end of line
}

TEST(RecordingScanners, DvdProbe) {
  DvdProbe p;
  ScanDvdProbe(
      "Emulating multiple sessions on rewritable media\r\n"
      "Previous session start: 800\n"
      "Next session start: 1600\n"
      "Last recorded address: 1599\n"
      "Total disc capacity: 2295104\n"
      "Total disc capacity: 99 sectors\n",
      p);
  EXPECT_EQ(p.emulation, 2u);
  EXPECT_EQ(p.previousStart, 800u);
  EXPECT_EQ(p.nextStart, 1600u);
  EXPECT_EQ(p.lastRecorded, 1599u);
  // A thousandth of the capacity is held back: 2295104 / 1000 is 2295 in whole numbers, which
  // leaves 2292809. The line ending in "sectors" has no effect.
  EXPECT_EQ(p.capacity, 2295104u - 2295u);
  ScanDvdProbe("Emulating multiple sessions on pseudo overwrite media\n", p);
  EXPECT_EQ(p.emulation, 1u);
}

TEST(RecordingScanners, Capabilities) {
  RecorderCapabilities c = ScanCapabilities(
      "  Does read CD-R media\n"
      "  Does not write DVD-RAM media\n"
      "Vendor_info    : 'HL-DT-ST'\n"
      "Identifikation : 'DVDRAM GH24NSD1 '\n"
      "Revision       : '1.0 '\r\n"
      "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
  // Neither the "Does not write" line nor a device described as "Generic" makes the drive a
  // writer; the named model further down does.
  EXPECT_FALSE(c.writes);
  EXPECT_EQ(c.vendor, "HL-DT-ST");
  EXPECT_EQ(c.product, "DVDRAM GH24NSD1");
  EXPECT_EQ(c.revision, "1.0");
  EXPECT_TRUE(ScanCapabilities("   Does write DVD-R media\n").writes);
  EXPECT_TRUE(ScanCapabilities("Device seems to be: Plextor PX-716A.\n").writes);
  EXPECT_FALSE(ScanCapabilities("  Does write CD-Rmedia\n").writes);
  c = ScanCapabilities("Vendor_info    : 'SHORT'\nIdentifikation : 'ABCDEFGHIJKLMNOP'\n");
  // The quoted vendor must fill its 8 characters; SHORT has 5 and gives no value. The product
  // fills its 16.
  EXPECT_FALSE(c.vendor.has_value());
  EXPECT_EQ(c.product, "ABCDEFGHIJKLMNOP");
  // The length is passed because the literal holds NUL characters. An inner NUL becomes a blank,
  // and blanks and NULs at the end are dropped.
  EXPECT_EQ(CopyTrimmed(std::string_view("A\0B \0 ", 6)), "A B");
}

TEST(RecordingScanners, BurnProgressArrivingInPieces) {
  const std::string output =
      "Turning BURN-Free off\n"
      "Track 01:    1 of   10 MB written (fifo  24%) [buf 100%]  4.0x.\r"
      "Track 01:    2 of   10 MB written (fifo  25%) [buf 100%]  4.0x.\r"
      "Track 01:    3 of   10 MB written (fifo  10%) [buf 100%]  4.0x.\r"
      "BURN-Free is ON.\r\n"
      "Track 01:    4 of   10 MB written (fifo  30%) [buf 100%]  4.0x.\r\n";
  // The same answers whether the output comes whole or byte by byte.
  for (size_t piece : {output.size(), size_t{1}, size_t{7}}) {
    BurnOutputScanner scanner;
    std::string pending;
    std::vector<std::pair<bool, bool>> seen;
    for (size_t at = 0; at < output.size(); at += piece) {
      pending += output.substr(at, piece);
      // Scan returns how many characters are done with. An unfinished line stays in pending and is
      // scanned again once the next piece has completed it.
      pending.erase(0, scanner.Scan(pending, false));
      seen.emplace_back(scanner.burnFreeOn, scanner.fifoLow);
    }
    // The added line end completes whatever is left, and true marks the end of the output.
    scanner.Scan(pending + "\n", true);
    EXPECT_TRUE(scanner.burnFreeOn);
    EXPECT_TRUE(scanner.fifoLow);  // the last low report stays while BURN-Free is on
  }
  BurnOutputScanner scanner;
  scanner.Scan("BURN-Free is OFF.\n(fifo  24%)\n", true);
  // 24% counts as low and 25% does not, so these two calls pin the limit from both sides.
  EXPECT_TRUE(scanner.fifoLow);
  scanner.Scan("(fifo  25%)\n", true);
  EXPECT_FALSE(scanner.fifoLow);
  // The first number is too large, and the second report is cut off before its closing bracket;
  // read as 3%, it would set fifoLow.
  scanner.Scan("(fifo 99999999999%)\n(fifo  3%", true);  // no match either
  EXPECT_FALSE(scanner.fifoLow);
}

}  // namespace
