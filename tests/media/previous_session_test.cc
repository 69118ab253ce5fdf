// Reading a disc's last session back: sessions of our own (through UDF and
// through Joliet) and of genisoimage, a second session that lists both, and
// damaged or foreign sessions refused as corrupt. Damage is applied by
// small Python patches written from the format tables, not by our encoders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "media_test_support.h"

namespace {

using MediaTest::MediaImg;
using MediaTest::Shell;

// Runs the command-line tool on images in a temporary folder and judges it by exit status, printed
// listing and the files an outside reader extracts. SetUp lays down two source trees, "one" for a
// first session and "two" for a second; readme.txt is in both, so a replacement shows, while
// sub/data.bin is only in "one" and has to come from the old session. Put writes the trees, Tool
// runs the program and Python runs a patch on a finished image. Each test gets a fresh fixture and
// must build a first image before it can list it or name it with --previous.
class PreviousSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path Put would write to /one and /two at the root of the file system, so this
    // check is fatal and comes before dir_ is used.
    ASSERT_FALSE(temp_.path.empty());
    dir_ = temp_.path;
    Put("one/readme.txt", "first session\n");
    Put("one/sub/data.bin", std::string(5000, 'd'));
    Put("two/added.txt", "second session\n");
    Put("two/readme.txt", "replaced\n");
  }

  void Put(const std::string& rel, const std::string& bytes) {
    Shell("mkdir -p \"$(dirname '" + dir_ + "/" + rel + "')\"");
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before a later shell command reads it.
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << bytes;
  }
  // The output is returned even when the status is not the expected one, and the check is not
  // fatal, so callers can still search the text for an error code or a field.
  std::string Tool(const std::string& args, int expect = 0) {
    std::string out;
    EXPECT_EQ(Shell(MediaImg() + " " + args, &out), expect) << args << "\n" << out;
    return out;
  }
  // The script arrives on standard input and finds the image path in sys.argv[1]. The quoted EOF
  // keeps the shell from expanding dollar signs and backslashes in the code; a line of just EOF
  // inside the code would end it early.
  std::string Python(const std::string& image, const std::string& code) {
    std::string out;
    EXPECT_EQ(Shell("python3 - '" + image + "' <<'EOF'\n" + code + "\nEOF\n", &out), 0) << out;
    return out;
  }
  MediaTest::TempDir temp_;
  std::string dir_;
};

// Joliet root records of the session at sector 0: name -> record offset.
const char* const kJolietHelpers = R"(
import struct, sys
path = sys.argv[1]
d = bytearray(open(path, 'rb').read())
def joliet_root():
    for s in range(16, 32):
        v = d[s*2048:(s+1)*2048]
        if v[0] == 2 and v[88:90] == b'\x25\x2f':
            return struct.unpack('<I', v[158:162])[0], struct.unpack('<I', v[166:170])[0]
def records(extent, size):
    base, pos = extent * 2048, 0
    while pos < size:
        n = d[base + pos]
        if n == 0:
            pos = (pos // 2048 + 1) * 2048
            continue
        yield base + pos, bytes(d[base + pos + 33: base + pos + 33 + d[base + pos + 32]])
        pos += n
)";

TEST_F(PreviousSessionTest, OwnUdfSessionKeepsItsFileEntries) {
  const std::string first = dir_ + "/first.iso", second = dir_ + "/second.iso";
  Tool("build --out '" + first + "' '" + dir_ + "/one'");
  const std::string listed = Tool("list '" + first + "'");
  EXPECT_NE(listed.find("file=/sub/data.bin size=5000"), std::string::npos) << listed;

  const std::string built =
      Tool("build --out '" + second + "' '" + dir_ + "/two' --previous '" + first + "' --start 0");
  // The first session is small and is padded to the minimum of 608 sectors, so the next one starts
  // at sector 608. The check is fatal because the steps below use that number as a constant.
  ASSERT_NE(built.find("session_start=608"), std::string::npos) << built;
  const std::string both = Tool("list '" + second + "' --start 608");
  // The old file keeps its entry from the first session.
  const auto entryOf = [](const std::string& text, const std::string& file) {
    // "udf_entry=" has 10 characters, so 14 take in the first four characters of the value. A file
    // that is not listed gives an empty string, which cannot pass below because the first listing
    // was already seen to hold the file.
    const size_t at = text.find("file=" + file);
    return at == std::string::npos ? std::string() : text.substr(text.find("udf_entry=", at), 14);
  };
  EXPECT_EQ(entryOf(listed, "/sub/data.bin"), entryOf(both, "/sub/data.bin")) << both;
  EXPECT_NE(both.find("file=/added.txt"), std::string::npos) << both;
  // "replaced" and its newline make 9 bytes; the old readme.txt had 14, so the size tells which
  // session's file won.
  EXPECT_NE(both.find("file=/readme.txt size=9"), std::string::npos) << both;

  std::string out;
  // xorriso reads the image independently of the tool, so a mistake shared by the tool's writer
  // and reader would still show. It mounts the tree that starts at sector 608.
  ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + second + "' -load sbsector 608 -extract / '" +
                      dir_ + "/x'",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("cmp '" + dir_ + "/x/sub/data.bin' '" + dir_ + "/one/sub/data.bin'", &out), 0);
  EXPECT_EQ(Shell("cmp '" + dir_ + "/x/readme.txt' '" + dir_ + "/two/readme.txt'", &out), 0);
  EXPECT_EQ(Shell("cmp '" + dir_ + "/x/added.txt' '" + dir_ + "/two/added.txt'", &out), 0);
}

TEST_F(PreviousSessionTest, JolietSessionsOfOursAndOfGenisoimageLoad) {
  const std::string own = dir_ + "/own.iso";
  Tool("build --no-udf --out '" + own + "' '" + dir_ + "/one'");
  std::string listed = Tool("list '" + own + "'");
  EXPECT_NE(listed.find("file=/sub/data.bin size=5000"), std::string::npos) << listed;

  // A UDF session asked for without UDF is refused.
  const std::string udf = dir_ + "/udf.iso";
  Tool("build --out '" + udf + "' '" + dir_ + "/one'");
  EXPECT_NE(Tool("list --no-udf '" + udf + "'", 1).find("error=0x4000D"), std::string::npos);

  // genisoimage: a first session, then a second one made with -C -M (with
  // Rock Ridge, without which it merges the old tree under ISO 9660 names).
  const std::string g1 = dir_ + "/g1.iso", g2 = dir_ + "/g2.iso", multi = dir_ + "/multi.iso";
  std::string out;
  ASSERT_EQ(Shell("genisoimage -quiet -R -J -o '" + g1 + "' '" + dir_ + "/one'", &out), 0) << out;
  // -C 0,256 gives the start of the last session and of the new one. The output holds only the
  // second session, with its addresses counted as if it began at sector 256.
  ASSERT_EQ(
      Shell("genisoimage -quiet -R -J -C 0,256 -M '" + g1 + "' -o '" + g2 + "' '" + dir_ + "/two'",
            &out),
      0)
      << out;
  // The first image is stretched to 256 * 2048 = 524288 bytes so that the second lands on the
  // sector its addresses were computed for. truncate would also cut a longer image, so tree "one"
  // has to stay small.
  ASSERT_EQ(Shell("cp '" + g1 + "' '" + multi + "' && truncate -s $((256*2048)) '" + multi +
                      "' && cat '" + g2 + "' >> '" + multi + "'",
                  &out),
            0);
  listed = Tool("list '" + multi + "' --start 256");
  EXPECT_NE(listed.find("file=/sub/data.bin size=5000"), std::string::npos) << listed;
  EXPECT_NE(listed.find("file=/added.txt size=15"), std::string::npos) << listed;

  // Our session after theirs.
  const std::string after = dir_ + "/after.iso";
  const std::string built =
      Tool("build --out '" + after + "' '" + dir_ + "/two' --previous '" + g1 + "' --start 0");
  const size_t at = built.find("session_start=");
  ASSERT_NE(at, std::string::npos);
  // "session_start=" is 14 characters long and the value runs to the end of the line. It is read
  // from the output because the length of genisoimage's image, unlike that of our padded sessions,
  // is not fixed here.
  const std::string start = built.substr(at + 14, built.find('\n', at) - at - 14);
  ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + after + "' -load sbsector " + start +
                      " -extract / '" + dir_ + "/y'",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("cmp '" + dir_ + "/y/sub/data.bin' '" + dir_ + "/one/sub/data.bin'", &out), 0);
}

TEST_F(PreviousSessionTest, DamagedAndForeignSessionsAreRefused) {
  struct Case {
    const char* what;
    const char* build;  // how the image is made
    // Patches run after the helpers and use their path and d. Those that change UDF descriptors
    // recompute the CRC first and the tag checksum second, because the checksum covers the CRC
    // bytes; the image is then refused for its content and not for a broken tag. The 120-unit name
    // takes 1 + 240 = 241 bytes, which still fits the one-byte length of a UDF identifier.
    const char* patch;  // Python applied to it
    // Text the message must contain. The error code is the same for each case, so only this shows
    // that the image was refused for the intended reason.
    const char* check;
  } cases[] = {
      {"UDF of another program", "genisoimage -quiet -J -udf -o IMG SRC", "", "primary volume"},
      {"foreign UDF revision", "OV build --out IMG SRC",
       R"(
import binascii
main = struct.unpack('<I', d[256*2048+20:256*2048+24])[0]
for seq in (main, main + 16):
    for s in range(seq, seq + 6):
        b = s * 2048
        if struct.unpack('<H', d[b:b+2])[0] == 6:
            d[b+240:b+242] = struct.pack('<H', 0x0201)
            n = struct.unpack('<H', d[b+10:b+12])[0]
            d[b+8:b+10] = struct.pack('<H', binascii.crc_hqx(bytes(d[b+16:b+16+n]), 0))
            d[b+4] = (sum(d[b:b+4]) + sum(d[b+5:b+16])) & 0xFF
open(path, 'wb').write(d))",
       "logical volume"},
      {"\"..\" loop", "OV build --no-udf --out IMG SRC",
       R"(
root, size = joliet_root()
for at, name in records(root, size):
    if name == 'sub'.encode('utf-16-be'):
        d[at+2:at+10] = struct.pack('<I', root) + struct.pack('>I', root)
        d[at+10:at+18] = struct.pack('<I', size) + struct.pack('>I', size)
open(path, 'wb').write(d))",
       "reached twice"},
      {"name with ;2", "genisoimage -quiet -J -o IMG SRC",
       R"(
root, size = joliet_root()
for at, name in records(root, size):
    if name == 'readme.txt'.encode('utf-16-be'):
        d[at+33+len(name)-4:at+33+len(name)] = ';2'.encode('utf-16-be')
open(path, 'wb').write(d))",
       "character not allowed"},
      {"file beyond the disc", "OV build --no-udf --out IMG SRC",
       R"(
root, size = joliet_root()
for at, name in records(root, size):
    if name == 'readme.txt'.encode('utf-16-be'):
        d[at+2:at+10] = struct.pack('<I', 100000) + struct.pack('>I', 100000)
open(path, 'wb').write(d))",
       "beyond the disc"},
      // A UDF name may run to 127 units; the next session's Joliet record
      // holds 110.
      {"UDF name of 120 units", "OV build --out IMG SRC", R"(
import binascii
def finish(b, n):
    d[b+10:b+12] = struct.pack('<H', n)
    d[b+8:b+10] = struct.pack('<H', binascii.crc_hqx(bytes(d[b+16:b+16+n]), 0))
    d[b+4] = (sum(d[b:b+4]) + sum(d[b+5:b+16])) & 0xFF
main = struct.unpack('<I', d[256*2048+20:256*2048+24])[0]
lvd = next(s for s in range(main, main + 6) if struct.unpack('<H', d[s*2048:s*2048+2])[0] == 6)
fsd = struct.unpack('<I', d[lvd*2048+252:lvd*2048+256])[0] + 16
fe = (struct.unpack('<I', d[fsd*2048+404:fsd*2048+408])[0] + 16) * 2048
length = struct.unpack('<Q', d[fe+56:fe+64])[0]
block = struct.unpack('<I', d[fe+180:fe+184])[0]
base, pos, fids = (block + 16) * 2048, 0, b''
while pos < length:
    n = (d[base+pos+19] + 38 + 3) & ~3
    f = bytearray(d[base+pos:base+pos+n])
    pos += n
    if bytes(f[38:38+f[19]]) == b'\x10' + 'readme.txt'.encode('utf-16-be'):
        name = b'\x10' + ('r' * 120).encode('utf-16-be')
        f = f[:19] + bytes([len(name)]) + f[20:38] + name
        f += bytes((-len(f)) % 4)
    f[12:16] = struct.pack('<I', block + len(fids) // 2048)
    fids += bytes(f)
at = 0
while at < len(fids):
    n = (fids[at+19] + 38 + 3) & ~3
    d[base+at:base+at+n] = fids[at:at+n]
    finish(base + at, n - 16)
    at += n
d[fe+56:fe+64] = struct.pack('<Q', len(fids))
d[fe+176:fe+180] = struct.pack('<I', len(fids))
finish(fe, struct.unpack('<H', d[fe+10:fe+12])[0])
open(path, 'wb').write(d))",
       "name longer than 110 units"},
  };
  for (const auto& c : cases) {
    const std::string image = dir_ + "/bad.iso";
    std::string command = c.build;
    // Only the first occurrence is replaced, and a token the command lacks is skipped: genisoimage
    // commands have no OV.
    auto replace = [&](const std::string& from, const std::string& to) {
      const size_t at = command.find(from);
      if (at != std::string::npos) command.replace(at, from.size(), to);
    };
    replace("OV", MediaImg());
    replace("IMG", "'" + image + "'");
    replace("SRC", "'" + dir_ + "/one'");
    std::string out;
    ASSERT_EQ(Shell(command, &out), 0) << c.what << out;
    // An empty patch leaves the image as its program wrote it, as in the first case, where a
    // foreign but undamaged image must be refused.
    if (*c.patch) Python(image, std::string(kJolietHelpers) + c.patch);
    out = Tool("list '" + image + "'", 1);
    EXPECT_NE(out.find("error=0x4000D"), std::string::npos) << c.what << out;
    EXPECT_NE(out.find(c.check), std::string::npos) << c.what << out;
    // A session after a refused one is not written at all.
    const std::string next = dir_ + "/next.iso";
    out = Tool("build --out '" + next + "' '" + dir_ + "/two' --previous '" + image + "' --start 0",
               1);
    EXPECT_NE(out.find("error=0x4000D"), std::string::npos) << c.what << out;
    // The name is the same for each case, so a file left by one of them would also fail the later
    // ones. Existence alone is tested: even an empty output file counts as written.
    EXPECT_NE(access(next.c_str(), F_OK), 0) << c.what;
  }
}

}  // namespace
