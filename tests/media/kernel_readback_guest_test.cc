// Session images built by ov_mediaimg, mounted and read back by the Linux
// kernel's own isofs and udf drivers in the test guest (this machine's
// kernel has neither): a plain ISO 9660 + Joliet image, the same tree with
// UDF and a streamed special file, a second session appended to each, and a
// sparse file whose data spans several Joliet extents and UDF allocation
// descriptors. Every view's manifest (names as the kernel shows them, with
// every file's sha256) must equal the manifest of the tree it was built
// from, made on this machine by the same shell function.
//
// A raw image attached as a virtio disk is not a CD-ROM device, so the
// kernel cannot ask it for its last session: isofs takes the session's start
// as `sbsector=` (its `session=` option needs a CD-ROM's table of contents
// and silently falls back to the first session), and udf as `session=`,
// counted in blocks, hence `bs=2048`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "media_test_support.h"
#include "support/guest.h"

namespace {

using MediaTest::MediaImg;
using MediaTest::RandomBytes;
using MediaTest::Shell;

namespace fs = std::filesystem;

constexpr int64_t kSparseBytes = 2200000000;  // three UDF extents, two Joliet ones

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first session's tree: deep folders, names of up to 110 UTF-16 units
// (non-ASCII, and outside the BMP), punctuation, empty files, a file of a
// few MiB, and folders whose records span several sectors in every tree.
void WriteFirstTree(const std::string& dir) {
  unsigned seed = 100;
  auto put = [&](const std::string& rel, size_t bytes) {
    WriteFile(dir + "/" + rel, RandomBytes(bytes, ++seed));
  };
  std::string n106, e106, emoji54;
  for (int i = 0; i < 106; ++i) n106 += "n", e106 += "\xc3\xa9";
  for (int i = 0; i < 54; ++i) emoji54 += "\xf0\x9f\x98\x80";
  put("readme.txt", 1000);
  put("empty.txt", 0);
  put("big.bin", 3 * 1048576 + 11);
  put("exact.bin", 2 * 2048);
  put("deep/l2/l3/l4/l5/l6/l7/l8/l9/bottom.txt", 300);
  put("deep/l2/l3/l4/l5/l6/at_six.txt", 200);
  put(n106 + ".txt", 77);                              // 110 units
  put(e106 + ".txt", 78);                              // 110 units, none ASCII
  put("x" + n106 + "/y" + e106 + "/z" + emoji54, 79);  // 109 units, surrogate pairs
  put("\xc3\x9cnic\xc3\xb6"
      "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/na\xc3\xafve caf\xc3\xa9 "
      "\xc3\xb1 \xe2\x98\x83.txt",
      500);
  put("\xc3\x9cnic\xc3\xb6"
      "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/also empty",
      0);
  put("MixedCase.Name.With.Dots.txt", 40);
  put("dir.with.dot/inner.txt", 41);
  put("sub dir/ leading space", 42);
  put("sub dir/#hash & amp + plus, comma = eq [br] ~tilde{}'quote'!@$%^()", 43);
  for (int i = 1; i <= 45; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "many/a_fairly_long_iso_name_%04d.txt", i);
    put(name, 10 + static_cast<size_t>(i));
  }
}

// The second session's tree: a replaced file, new files in old folders
// (one with a non-ASCII name, one of several sectors) and a new folder.
void WriteSecondTree(const std::string& dir) {
  WriteFile(dir + "/big.bin", RandomBytes(5000, 201));
  WriteFile(dir +
                "/\xc3\x9cnic\xc3\xb6"
                "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/zweite "
                "Sitzung.bin",
            RandomBytes(70000, 202));
  WriteFile(dir + "/deep/l2/new/n.txt", RandomBytes(10, 203));
  WriteFile(dir + "/many/a_fairly_long_iso_name_0046.txt", RandomBytes(56, 204));
  WriteFile(dir + "/second/s.txt", RandomBytes(9, 205));
}

// The manifest of `dir` made on this machine by the guest's own function.
std::string HostManifest(const std::string& dir) {
  std::string out;
  Shell(std::string(TestSupport::kGuestManifest) + "manifest '" + dir + "'", &out);
  return out;
}

// The lines only one of two manifests has, each marked with the side
// that has it ("-" expected, "+" shown); empty when they are equal.
std::string ManifestDifference(const std::string& expected, const std::string& shown) {
  std::multiset<std::string> want, got;
  std::istringstream a(expected), b(shown);
  for (std::string line; std::getline(a, line);) want.insert(line);
  for (std::string line; std::getline(b, line);) got.insert(line);
  std::string difference;
  for (const std::string& line : want)
    if (got.count(line) < want.count(line)) difference += "- " + line + "\n";
  for (const std::string& line : got)
    if (want.count(line) < got.count(line)) difference += "+ " + line + "\n";
  return difference;
}

// The part of a manifest that the plain ISO 9660 tree holds, as isofs shows
// it without Joliet (in lower case; the eligible names of the trees above
// are lower case already): names of up to 31 letters, digits and `_` with at
// most one dot (folders none), folders at most six deep.
std::string PrimaryTreeManifest(const std::string& manifest) {
  static const std::regex file("[a-z0-9_]{1,31}|[a-z0-9_]{0,30}\\.[a-z0-9_]*");
  static const std::regex folder("[a-z0-9_]{1,31}");
  std::string kept;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    const bool isDir = line.rfind("dir ", 0) == 0;
    const size_t at = line.find("./");
    if (at == std::string::npos) {
      if (line == "dir .") kept += line + "\n";
      continue;
    }
    std::vector<std::string> parts;
    std::istringstream path(line.substr(at + 2));
    for (std::string part; std::getline(path, part, '/');) parts.push_back(part);
    const size_t folders = isDir ? parts.size() : parts.size() - 1;
    bool keep = folders <= 6;
    for (size_t i = 0; keep && i < parts.size(); ++i)
      keep = std::regex_match(parts[i], i < folders ? folder : file) && parts[i].size() <= 31;
    if (keep) kept += line + "\n";
  }
  return kept;
}

// Builds an image; returns ov_mediaimg's session_start (empty on failure).
std::string Build(const std::string& args, std::string* out) {
  if (Shell("TZ=America/St_Johns " + MediaImg() + " build " + args, out) != 0) return "";
  const size_t at = out->find("session_start=");
  return at == std::string::npos ? "" : out->substr(at + 14, out->find('\n', at) - at - 14);
}

// The sha256 of 3 MiB of `path` from MiB `mib` on, as the guest computes it.
std::string SliceCommand(const std::string& path, int mib) {
  return "dd if=" + path + " bs=1048576 skip=" + std::to_string(mib) +
         " count=3 2>/dev/null | sha256sum | cut -d' ' -f1";
}
const int kSlices[] = {0, 1023, 2047, 2095};

TEST(KernelReadback, SessionImagesReadBackThroughIsofsAndUdf) {
  if (const auto& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  MediaTest::TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string d = temp.path;
  WriteFirstTree(d + "/one");
  WriteSecondTree(d + "/two");
  WriteFile(d + "/volume1.ybk", RandomBytes(100001, 301));
  WriteFile(d + "/volume2.ybk", RandomBytes(50001, 302));
  // A sparse file with data where its Joliet extents and UDF allocation
  // descriptors meet (0x3FFFF800 and 0x7FFFF800 bytes) and at its end.
  const std::string sparse = d + "/sparse/huge/sparse.bin";
  WriteFile(d + "/sparse/small.txt", "small\n");
  {
    fs::create_directories(fs::path(sparse).parent_path());
    std::ofstream f(sparse, std::ios::binary);
    f.seekp(kSparseBytes - 1);
    f.put('\0');
    for (const int mib : kSlices) {
      f.seekp(int64_t{mib} * 1048576 + 1048576 - 3000);
      f << RandomBytes(1048576, static_cast<unsigned>(mib));
    }
    ASSERT_TRUE(f.flush()) << sparse;
  }

  // Images; their times are local, in a zone with a half-hour offset.
  std::string out;
  const time_t before = std::time(nullptr);
  ASSERT_NE(Build("--out " + d + "/plain.iso " + d + "/one --no-udf", &out), "") << out;
  ASSERT_NE(Build("--out " + d + "/udf.iso " + d + "/one --special backup/volume1.ybk=" + d +
                      "/volume1.ybk",
                  &out),
            "")
      << out;
  const std::string udfSecond =
      Build("--out " + d + "/udf2.iso " + d + "/two --previous " + d +
                "/udf.iso --start 0 --special backup/volume2.ybk=" + d + "/volume2.ybk",
            &out);
  ASSERT_NE(udfSecond, "") << out;
  // A first session without UDF, loaded through Joliet, under one with it.
  const std::string mixedSecond = Build(
      "--out " + d + "/mixed2.iso " + d + "/two --previous " + d + "/plain.iso --start 0", &out);
  ASSERT_NE(mixedSecond, "") << out;
  // The sparse file in a first session without UDF, then carried into a
  // second session with UDF through its Joliet records.
  ASSERT_NE(Build("--out " + d + "/sparse1.iso " + d + "/sparse --no-udf", &out), "") << out;
  const std::string sparseSecond = Build(
      "--out " + d + "/sparse.iso " + d + "/two --previous " + d + "/sparse1.iso --start 0", &out);
  ASSERT_NE(sparseSecond, "") << out;
  const time_t after = std::time(nullptr);

  // The trees each view must show.
  Shell("cp -a " + d + "/one " + d + "/union && cp -a " + d + "/two/. " + d + "/union/");
  const std::string first = HostManifest(d + "/one");
  const std::string both = HostManifest(d + "/union");
  // The special file's folder is in every tree, the file in UDF only.
  fs::create_directories(d + "/one/backup");
  const std::string firstWithFolder = HostManifest(d + "/one");
  WriteFile(d + "/one/backup/volume1.ybk", RandomBytes(100001, 301));
  const std::string firstWithVolume = HostManifest(d + "/one");
  WriteFile(d + "/union/backup/volume1.ybk", RandomBytes(100001, 301));
  const std::string bothWithVolume1 = HostManifest(d + "/union");
  WriteFile(d + "/union/backup/volume2.ybk", RandomBytes(50001, 302));
  const std::string bothWithVolumes = HostManifest(d + "/union");

  const std::string iso = "-t iso9660 -o ro,iocharset=utf8";
  const std::string udf = "-t udf -o ro,iocharset=utf8,bs=2048";
  struct View {
    const char* label;
    std::string mount;  // options and device
    std::string expected;
  } views[] = {
      {"plain image, Joliet", iso + " /dev/vda", first},
      {"plain image, ISO 9660 names", "-t iso9660 -o ro,nojoliet /dev/vda",
       PrimaryTreeManifest(first)},
      // The streamed special file is in UDF only.
      {"UDF image, Joliet", iso + " /dev/vdb", firstWithFolder},
      {"UDF image, UDF", udf + " /dev/vdb", firstWithVolume},
      // The second session lists the first's files with its own, the
      // first session's special file now in Joliet too.
      {"second session, Joliet", iso + ",sbsector=" + udfSecond + " /dev/vdc", bothWithVolume1},
      {"second session, UDF", udf + ",session=" + udfSecond + " /dev/vdc", bothWithVolumes},
      {"second session, ISO 9660 names",
       "-t iso9660 -o ro,nojoliet,sbsector=" + udfSecond + " /dev/vdc",
       PrimaryTreeManifest(bothWithVolume1)},
      {"second session image, its first session", iso + " /dev/vdc", firstWithFolder},
      {"UDF session over a Joliet one, Joliet", iso + ",sbsector=" + mixedSecond + " /dev/vdd",
       both},
      {"UDF session over a Joliet one, UDF", udf + ",session=" + mixedSecond + " /dev/vdd", both},
      {"UDF session over a Joliet one, its first session", iso + " /dev/vdd", first},
  };
  std::string script = TestSupport::kGuestManifest;
  script += "mkdir -p /m\n";
  for (const View& v : views) {
    script += "echo '== " + std::string(v.label) + "'\n";
    script +=
        "if mount " + v.mount + " /m; then manifest /m; umount /m; else echo MOUNT FAILED; fi\n";
  }
  // The sparse file through both drivers: its size and slices, and the
  // modification time of a file in each view, as seconds since 1970.
  const std::pair<const char*, std::string> sparseViews[] = {
      {"sparse, first session", "-t iso9660 -o ro /dev/vde"},
      {"sparse, second session, Joliet", "-t iso9660 -o ro,sbsector=" + sparseSecond + " /dev/vde"},
      {"sparse, second session, UDF", "-t udf -o ro,bs=2048,session=" + sparseSecond + " /dev/vde"},
  };
  for (const auto& [label, mount] : sparseViews) {
    script += "echo '== " + std::string(label) + "'\nmount " + mount + " /m\n";
    script += "ls -ln /m/huge/sparse.bin | awk '{print $5}'\n";
    for (const int mib : kSlices) script += SliceCommand("/m/huge/sparse.bin", mib) + "\n";
    script += "date -u -r /m/small.txt +%s\numount /m\n";
  }
  script += "echo '== end'\n";

  const TestSupport::GuestRun run = TestSupport::RunInGuest(
      script,
      {d + "/plain.iso", d + "/udf.iso", d + "/udf2.iso", d + "/mixed2.iso", d + "/sparse.iso"});
  ASSERT_EQ(run.status, 0) << run.out;
  std::map<std::string, std::string> shown;
  std::string current;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0)
      current = line.substr(3);
    else
      shown[current] += line + "\n";
  }
  for (const View& v : views)
    EXPECT_EQ(ManifestDifference(v.expected, shown[v.label]), "") << v.label;

  std::string expectedSparse = std::to_string(kSparseBytes) + "\n";
  for (const int mib : kSlices) {
    std::string sum;
    Shell(SliceCommand(sparse, mib), &sum);
    expectedSparse += sum;
  }
  for (const auto& [label, mount] : sparseViews) {
    const std::string view = shown[label];
    ASSERT_EQ(view.substr(0, expectedSparse.size()), expectedSparse) << label;
    const long stamp = std::atol(view.c_str() + expectedSparse.size());
    EXPECT_GE(stamp, static_cast<long>(before) - 1) << label << ": " << view;
    EXPECT_LE(stamp, static_cast<long>(after) + 1) << label << ": " << view;
  }
}

}  // namespace
