// The resource archive: language folders, entries read whole, the ".dat"
// companion against the archive inside the program file, the archive that
// the build embeds in ov_tool and in resource_probe (also after strip), and
// ICU's data served from it behind ICU's own data.
#include "file/resource_archive.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file/memory_file.h"
#include "support/shell.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The tests run these built programs from copies in their own temporary folder, so that a ".dat"
// file can be placed beside a copy without touching the build's output.
const std::string kProbe = TestSupport::BinaryPath("tests/file/resource_probe");
const std::string kTool = TestSupport::BinaryPath("ov_tool");
const std::string kResourceXml = TestSupport::SourcePath("src/tool/resources/resource.xml");

// A file that cannot be opened reads as an empty string, so a caller for which that matters has to
// check for it.
std::string SlurpResource(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void SpillResource(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestSupport::MakeTempDir("resource_test");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Standard output of a shell command run in the test's directory.
  std::string Shell(const std::string& command) {
    // Standard error is folded into the result as well, so an exact comparison also fails on a
    // stray message from the command.
    return TestSupport::Shell("cd " + root_.string() + " && " + command + " 2>&1");
  }
  void Run(const std::string& command) {
    // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(std::system(("cd " + root_.string() + " && " + command).c_str()), 0) << command;
  }

  // A zip archive `name` of the files under `dir`, made by zip.
  void Zip(const std::string& name, const std::string& dir) {
    // The archive's path is built from root_ because the command has already changed into dir.
    // Zipping "." makes the entry names relative to dir, so a/zh/name.txt is stored as
    // zh/name.txt.
    Run("cd " + dir + " && zip -q -X -r " + (root_ / name).string() + " .");
  }

  fs::path root_;
};

TEST(LanguageFolders, FromTheLanguageText) {
  struct Case {
    const char* language;
    std::vector<std::string> folders;
  };
  // The folders are listed in the order they are searched. Most come from the first two letters,
  // but some regions get their own: zh_HK looks in zh_TW before zh, and en_GB uses en_UK. Quotes
  // are not stripped, so the quoted text gives a quote and a "d" as its folder.
  const Case cases[] = {
      {"de_DE.UTF-8", {"de"}},
      {"zh_HK", {"zh_TW", "zh"}},
      {"zh_HK.UTF-8", {"zh_TW", "zh"}},
      {"zh_Hant_TW", {"zh_TW", "zh"}},
      {"zh_CN", {"zh"}},
      {"es_MX", {"es", "es_ES"}},
      {"es_ES", {"es_ES"}},
      {"pt_BR", {"pt_BR", "pt"}},
      {"pt_PT", {"pt"}},
      {"en_GB", {"en_UK"}},
      {"en_US", {"en"}},
      {"C", {"en"}},
      {"", {"en"}},
      {"\"de_DE\"", {"\"d"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Common::LanguageFolders(c.language), c.folders) << c.language;
}

TEST_F(ResourceTest, SystemLanguageFromI18nOrLang) {
  SpillResource(root_ / "i18n", "LANG=zh_HK.UTF-8\n");
  // The file wins over the LANG value passed as second argument. The first 5 bytes, "LANG=", are
  // skipped and the rest is returned as it stands, with the line break.
  EXPECT_EQ(Common::ReadSystemLanguage((root_ / "i18n").c_str(), "de_DE"), "zh_HK.UTF-8\n");
  // Quotes are kept.
  SpillResource(root_ / "quoted", "LANG=\"pt_BR\"");
  EXPECT_EQ(Common::ReadSystemLanguage((root_ / "quoted").c_str(), nullptr), "\"pt_BR\"");
  // Fewer than 2 bytes after the first 5: LANG instead.
  SpillResource(root_ / "short", "LANG=x");
  EXPECT_EQ(Common::ReadSystemLanguage((root_ / "short").c_str(), "es_MX"), "es_MX");
  EXPECT_EQ(Common::ReadSystemLanguage((root_ / "none").c_str(), "es_MX"), "es_MX");
  EXPECT_EQ(Common::ReadSystemLanguage((root_ / "none").c_str(), nullptr), "");
  // At most 31 bytes.
  SpillResource(root_ / "long", "LANG=" + std::string(40, 'a'));
  // The limit of 31 bytes holds for text from the file and, as the next check shows, for the LANG
  // value too.
  EXPECT_EQ(Common::ReadSystemLanguage((root_ / "long").c_str(), nullptr), std::string(31, 'a'));
  EXPECT_EQ(Common::ReadSystemLanguage(nullptr, std::string(40, 'b').c_str()),
            std::string(31, 'b'));
}

TEST_F(ResourceTest, EntriesThroughLanguageFolders) {
  SpillResource(root_ / "a/zh_TW/name.txt", "zh_TW");
  SpillResource(root_ / "a/zh/name.txt", "zh");
  SpillResource(root_ / "a/name.txt", "top");
  SpillResource(root_ / "a/zh/only_zh.txt", "zh only");
  SpillResource(root_ / "a/empty.txt", "");
  Zip("a.zip", "a");
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  const std::string bytes = SlurpResource(root_ / "a.zip");
  // The archive is copied into memory and the memory file is then moved into OpenZipDir, so the
  // test keeps no handle of its own to it.
  Write(*file, bytes.data(), bytes.size());
  auto dir = OpenZipDir(std::move(file));
  ASSERT_NE(dir, nullptr);

  struct Case {
    const char* name;
    std::vector<std::string> folders;
    const char* found_in;
  };
  // The top level of the archive goes by the name "en" and is the fallback after all folders,
  // which is why even the missing entry reports "en". An empty folder name is skipped and does not
  // mean the top level: with "" and "zh", the entry from zh is found although name.txt also exists
  // at the top.
  const Case cases[] = {
      {"name.txt", {"zh_TW", "zh"}, "zh_TW"},
      {"only_zh.txt", {"zh_TW", "zh"}, "zh"},
      {"name.txt", {"de"}, "en"},
      {"name.txt", {"en"}, "en"},
      {"name.txt", {"", "zh"}, "zh"},
      {"missing.txt", {"zh"}, "en"},
  };
  for (const Case& c : cases) {
    std::string found;
    std::unique_ptr<i_file> entry = OpenLocalizedEntry(*dir, c.name, c.folders, &found);
    EXPECT_EQ(found, c.found_in) << c.name;
    EXPECT_EQ(entry != nullptr, std::string(c.name) != "missing.txt");
  }

  uint32_t size = 0;
  auto data = ReadResourceEntry(*dir, "name.txt", "zh", size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), "zh");
  data = ReadResourceEntry(*dir, "name.txt", "en", size);
  // For this function, too, "en" means the top level. It differs from OpenLocalizedEntry in not
  // falling back there when another folder lacks the entry.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), "top");
  // With a folder given, only that folder counts.
  EXPECT_EQ(ReadResourceEntry(*dir, "name.txt", "de", size), nullptr);
  // An entry of size 0 reads as null.
  EXPECT_EQ(ReadResourceEntry(*dir, "empty.txt", "en", size), nullptr);
}

TEST_F(ResourceTest, CompanionFileBeforeTheProgramFile) {
  SpillResource(root_ / "companion/resource.xml", "from the companion");
  Zip("companion.zip", "companion");
  SpillResource(root_ / "inside/resource.xml", "from inside the program");
  Zip("inside.zip", "inside");
  // A program file: other bytes, then the archive.
  Run("head -c 5000 /dev/urandom > tool && cat inside.zip >> tool && cp tool tool.bin");
  // Keeps two failures apart: "none" means that no archive could be opened, "missing" that one was
  // opened but gave no data for the entry.
  auto read = [&](const std::string& program) -> std::string {
    // Each byte becomes one UTF-16 unit, which is right only for ASCII paths like the ones used
    // here.
    const std::u16string wide(program.begin(), program.end());
    auto archive = OpenResourceArchive(wide.c_str());
    if (archive == nullptr) return "none";
    uint32_t size = 0;
    auto data = ReadResourceEntry(*archive, "resource.xml", "en", size);
    return data ? std::string(reinterpret_cast<char*>(data.get()), size) : "missing";
  };
  // Has to run before tool.dat is created below, since from then on the companion hides the
  // archive inside the program.
  EXPECT_EQ(read((root_ / "tool").string()), "from inside the program");
  Run("cp companion.zip tool.dat");
  EXPECT_EQ(read((root_ / "tool").string()), "from the companion");
  // An existing extension is replaced, so tool.bin looks for tool.dat just as tool does. Both
  // programs contain the inner archive, so the answer shows which of the two was opened.
  EXPECT_EQ(read((root_ / "tool.bin").string()), "from the companion");
  EXPECT_EQ(read((root_ / "missing").string()), "none");
  // A dot in a folder name is no extension.
  fs::create_directories(root_ / "d.x");
  Run("cp tool d.x/prog");
  EXPECT_EQ(read((root_ / "d.x/prog").string()), "from inside the program");
}

TEST_F(ResourceTest, TheBuiltProgramsCarryTheArchiveAlsoAfterStrip) {
  if (!fs::exists(kTool)) GTEST_SKIP() << "ov_tool is not built";
  const std::string expected = SlurpResource(kResourceXml);
  ASSERT_FALSE(expected.empty());
  // The section holds a sound archive (objcopy writes its output elsewhere:
  // without an output file it would rewrite the program).
  Run("objcopy --dump-section .ov_resources=section.zip " + kTool +
      " rewritten && unzip -tq section.zip");
  for (const std::string& program : {kTool, kProbe}) {
    SCOPED_TRACE(program);
    // strip writes to a second file and leaves the copy as it was, so both forms can be checked
    // for the same entry.
    Run("cp " + program + " copy && strip -o stripped copy");
    for (const char* name : {"copy", "stripped"}) {
      const std::string path = (root_ / name).string();
      const std::u16string wide(path.begin(), path.end());
      auto archive = OpenResourceArchive(wide.c_str());
      ASSERT_NE(archive, nullptr) << name;
      uint32_t size = 0;
      auto data = ReadResourceEntry(*archive, "resource.xml", "en", size);
      ASSERT_NE(data, nullptr) << name;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), expected);
    }
  }
  // The running program finds its own archive, stripped or not.
  Run("cp " + kProbe + " probe && strip -o stripped_probe probe");
  EXPECT_EQ(Shell("./probe read resource.xml"), expected);
  EXPECT_EQ(Shell("./stripped_probe read resource.xml"), expected);
}

TEST_F(ResourceTest, LanguageFoldersFollowLang) {
  // The system file takes precedence over LANG, so the settings below would have no effect where
  // it exists.
  if (fs::exists("/etc/i18n")) GTEST_SKIP() << "/etc/i18n chooses the language here";
  SpillResource(root_ / "a/zh_TW/greeting.txt", "zh_TW");
  SpillResource(root_ / "a/zh/greeting.txt", "zh");
  SpillResource(root_ / "a/es_ES/greeting.txt", "es_ES");
  SpillResource(root_ / "a/greeting.txt", "top");
  // Named after the program copy next to it, which makes this archive the companion that the probe
  // opens.
  Zip("probe.dat", "a");
  Run("cp " + kProbe + " probe");
  EXPECT_EQ(Shell("LANG=zh_HK.UTF-8 ./probe read greeting.txt"), "zh_TW");
  EXPECT_EQ(Shell("LANG=zh_CN.UTF-8 ./probe read greeting.txt"), "zh");
  // es_MX searches es and then es_ES. The archive has no es folder, so the second one answers;
  // de_DE finds no folder at all and falls back to the top level.
  EXPECT_EQ(Shell("LANG=es_MX.UTF-8 ./probe read greeting.txt"), "es_ES");
  EXPECT_EQ(Shell("LANG=de_DE.UTF-8 ./probe read greeting.txt"), "top");
  EXPECT_EQ(Shell("env -u LANG ./probe read greeting.txt"), "top");
  // The companion takes precedence over the embedded archive.
  EXPECT_EQ(Shell("./probe read resource.xml"), "missing\n");
}

TEST_F(ResourceTest, IcuTakesDataFromTheArchiveBehindItsOwn) {
  // The name is taken from ICU's own macro because it changes with the ICU version and the byte
  // order, and it must match the library the probe uses.
  const std::string package = U_ICUDATA_NAME ".dat";
  // A common data package with an item ICU's own data lacks, made by ICU's tools.
  Run("mkdir -p icu/out && cd icu && printf 'zzfake {\\n greeting { \"hello\" }\\n}\\n' > "
      "zzfake.txt && printf 'root {\\n}\\n' > root.txt && genrb -q -d out zzfake.txt root.txt && "
      "printf 'zzfake.res\\nroot.res\\n' > list.txt && icupkg -tl -s out -a list.txt new " +
      package);
  fs::create_directories(root_ / "a");
  fs::copy_file(root_ / "icu" / package, root_ / "a" / package);
  // Stored with an underscore where ICU's path has a slash: the request for coll/root.res further
  // down is answered with these 40 bytes.
  SpillResource(root_ / "a/coll_root.res", std::string(40, 'r'));
  SpillResource(root_ / "a/tiny.res", std::string(23, 't'));
  Zip("probe.dat", "a");
  Run("cp " + kProbe + " probe");

  // The probe looks up zzfake before and after the archive is installed. It is absent at first,
  // which proves that ICU's own data lacks it, and present afterwards.
  EXPECT_EQ(Shell("./probe icu zzfake"),
            "before missing\ninstalled yes\nafter found\nroot found\n");
  EXPECT_EQ(Shell("./probe map ./" + package),
            std::to_string(fs::file_size(root_ / "a" / package)) + "\n");
  EXPECT_EQ(Shell("./probe map ./" U_ICUDATA_NAME "/coll/root.res"), "40\n");
  // The entry exists in the archive, but at 23 bytes it is not served, while the 40-byte one above
  // is.
  EXPECT_EQ(Shell("./probe map ./" U_ICUDATA_NAME "/tiny.res"), "not served\n");
  EXPECT_EQ(Shell("./probe map ./icudt38l.dat"), "not served\n");
  EXPECT_EQ(Shell("./probe map ./" U_ICUDATA_NAME "/missing.res"), "not served\n");

  // Without a package, ICU goes on with its own data.
  fs::remove(root_ / "probe.dat");
  EXPECT_EQ(Shell("./probe icu zzfake"),
            "before missing\ninstalled no\nafter missing\nroot found\n");
}

}  // namespace
