// The local backup archive as the upload source and as the download target:
// archives written through the download target are checked by the
// independent volume and stream scripts and read back through the upload
// source; volume sets made by the scripts are read through the upload source.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/text_conversion.h"
#include "file/dir_iterator.h"
#include "file/posix_dir.h"
#include "online_test_util.h"
#include "tool/online/ov_dir.h"
#include "tool/online/vsd_dir.h"

namespace {

using namespace online_test;
using Backup::Online::CreateVsdDir;
using Backup::Online::OpenOVasDir;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

WString Wide(const std::string& s) {
  return WString(s.begin(), s.end());
}
std::string Narrow(const WString& s) {
  return std::string(s.begin(), s.end());
}

std::unique_ptr<rio_dir> OpenLocal(const fs::path& path) {
  std::unique_ptr<posix_dir> current;
  EXPECT_EQ(OpenCurrentDir(current).Code(), 0u);
  std::unique_ptr<rio_dir> dir(current->OpenDir(Wide(path.string()).c_str()));
  EXPECT_NE(dir, nullptr) << Narrow(current->error.Text());
  return dir;
}

void WriteAllTo(o_file& file, const std::string& data) {
  uint64_t count = 0;
  file.Write(data.data(), data.size(), count);
  EXPECT_EQ(count, data.size());
  EXPECT_FALSE(file.InError()) << Narrow(file.error.Text());
}

// Writes one backup through the download target: image, then journal.
void DownloadBackup(ro_dir& target, const std::string& name, const std::string& satellite,
                    const std::string& image, const std::string& journal) {
  std::unique_ptr<ro_file> imageFile(target.Create(Wide(name).c_str(), false, nullptr));
  ASSERT_NE(imageFile, nullptr);
  WriteAllTo(*imageFile, image);
  imageFile->Flush();
  imageFile.reset();
  std::unique_ptr<ro_file> journalFile(target.Create(Wide(satellite).c_str(), false, nullptr));
  ASSERT_NE(journalFile, nullptr);
  WriteAllTo(*journalFile, journal);
  journalFile->Flush();
  EXPECT_FALSE(journalFile->InError()) << Narrow(journalFile->error.Text());
}

// The stream content of the archive `base` in `dir`, checked by the
// independent scripts; "ok T J M MARK" or the scripts' complaint.
std::string CheckArchive(const fs::path& dir, const std::string& base, const fs::path& out) {
  std::string said;
  fs::create_directories(out);
  const fs::path content = out / "content.bin";
  int rc = RunCommand("python3 " + TestSupport::SourcePath("testing/archive/volume_fixtures.py") +
                          " check " + dir.string() + " " + base + " " + content.string() + " 2>&1",
                      &said);
  if (rc != 0) return "volumes: " + said;
  rc = RunCommand(
      PackedStreamScript() + " parse " + content.string() + " " + out.string() + " 2>&1", &said);
  return said;
}

std::string ReadMember(ri_dir& dir, const WString& name, Common::Error* error = nullptr) {
  std::unique_ptr<ri_file> file(dir.OpenI(name.c_str(), false));
  if (file == nullptr) {
    Common::Error e = dir.TakeError();
    if (error != nullptr) *error = e;
    return "<null>";
  }
  return ReadAll(*file, error);
}

std::vector<std::string> List(ri_dir& dir) {
  std::vector<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it != nullptr && !it->InError(); it->Next()) names.push_back(Narrow(it->GetName()));
  if (it != nullptr) {
    EXPECT_EQ(it->error.Code(), Common::ErrorCode{kFileEndOfFile});
  }
  return names;
}

TEST(VsdDirTest, ImageAndJournalBecomeOneSignedArchiveThatTheUploadSourceReadsBack) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "local");
  const std::string image = Pattern(70000, 1), journal = Pattern(200, 2);
  {
    std::unique_ptr<ro_dir> target = CreateVsdDir(OpenLocal(tmp.path() / "local"));
    DownloadBackup(*target, "BackupD.ybk", "BackupD.ybk.jrnl", image, journal);
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "local" / "BackupD.ybk"));
  EXPECT_FALSE(fs::exists(tmp.path() / "local" / "BackupD.ybk.jrnl"));
  const std::string said = CheckArchive(tmp.path() / "local", "BackupD.ybk", tmp.path() / "out");
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  EXPECT_NE(said.find(" 200 0 vsd"), std::string::npos) << said;
  EXPECT_EQ(Slurp(tmp.path() / "out" / "image"), image);
  EXPECT_EQ(Slurp(tmp.path() / "out" / "journal"), journal);

  Spill(tmp.path() / "local" / "notes.txt", "not a volume");
  std::unique_ptr<ri_dir> source = OpenOVasDir(OpenLocal(tmp.path() / "local"));
  EXPECT_EQ(List(*source), (std::vector<std::string>{"BackupD.ybk.jrnl", "BackupD.ybk"}));
  EXPECT_EQ(ReadMember(*source, u"BackupD.ybk"), image);
  EXPECT_EQ(ReadMember(*source, u"BackupD.ybk.jrnl"), journal);
  EXPECT_EQ(ReadMember(*source, u"OV_parameters"), "");
  Common::Error e;
  EXPECT_EQ(ReadMember(*source, u"ov_parameters", &e), "<null>");
  EXPECT_EQ(e.Code(), kFileNotFound);
}

TEST(VsdDirTest, MetaSatelliteAndPlainFilesAndNamesOfOtherArchives) {
  TempDir tmp;
  const fs::path local = tmp.path() / "local";
  fs::create_directories(local);
  std::unique_ptr<ro_dir> target = CreateVsdDir(OpenLocal(local));
  DownloadBackup(*target, "FilesF.ybk", "FilesF.ybk.meta", Pattern(1000, 3), Pattern(10, 4));
  // A second claim of the journal of the same archive gives nothing.
  EXPECT_EQ(target->Create(u"FilesF.ybk.meta", false, nullptr), nullptr);
  EXPECT_FALSE(target->InError());

  // A disk backup's journal ends in ".jrnl", in any letter case (the
  // storage's names); the other end, another archive's journal and other
  // names are plain files.
  std::unique_ptr<ro_file> disk(target->Create(u"DiskD.ybk", false, nullptr));
  ASSERT_NE(disk, nullptr);
  WriteAllTo(*disk, "image");
  for (const char16_t* name : {u"DiskD.ybk.meta", u"Y.ybk.jrnl", u"settings.xml"}) {
    std::unique_ptr<ro_file> plain(target->Create(name, false, nullptr));
    ASSERT_NE(plain, nullptr) << Narrow(name);
    WriteAllTo(*plain, "plain");
  }
  std::unique_ptr<ro_file> journal(target->Create(u"DISKD.YBK.JRNL", false, nullptr));
  ASSERT_NE(journal, nullptr);
  WriteAllTo(*journal, "journal");
  journal->Flush();
  EXPECT_FALSE(journal->InError());
  journal.reset();
  disk.reset();

  // The download hands an archive its journal without a name; only the
  // archive waiting for its journal takes one.
  std::unique_ptr<ro_file> upper(target->Create(u"X.YBK", false, nullptr));
  ASSERT_NE(upper, nullptr);
  WriteAllTo(*upper, "upper");
  EXPECT_EQ(Backup::Online::CreateJournalOf(*target, u"DiskD.ybk"), nullptr);
  EXPECT_EQ(target->TakeError().Code(), Common::ErrorCode{kFileInvalidUsage});
  journal = Backup::Online::CreateJournalOf(*target, u"X.YBK");
  ASSERT_NE(journal, nullptr);
  WriteAllTo(*journal, "upper journal");
  journal->Flush();
  EXPECT_FALSE(journal->InError());
  EXPECT_EQ(Backup::Online::CreateJournalOf(*target, u"X.YBK"), nullptr);
  journal.reset();
  upper.reset();
  target.reset();

  EXPECT_EQ(Slurp(local / "DiskD.ybk.meta"), "plain");
  EXPECT_EQ(Slurp(local / "Y.ybk.jrnl"), "plain");
  EXPECT_EQ(Slurp(local / "settings.xml"), "plain");
  EXPECT_FALSE(fs::exists(local / "DISKD.YBK.JRNL"));
  std::string said = CheckArchive(local, "FilesF.ybk", tmp.path() / "f");
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  EXPECT_EQ(Slurp(tmp.path() / "f" / "journal"), Pattern(10, 4));
  said = CheckArchive(local, "DiskD.ybk", tmp.path() / "d");
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  EXPECT_EQ(Slurp(tmp.path() / "d" / "image"), "image");
  EXPECT_EQ(Slurp(tmp.path() / "d" / "journal"), "journal");
  said = CheckArchive(local, "X.YBK", tmp.path() / "x");
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  EXPECT_EQ(Slurp(tmp.path() / "x" / "journal"), "upper journal");
}

TEST(VsdDirTest, RefusesOtherOperationsAndNamesThatLeaveTheDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "local" / "sub");
  std::unique_ptr<ro_dir> target = CreateVsdDir(OpenLocal(tmp.path() / "local"));
  for (const char16_t* name : {u"../escape.xml", u"sub/inner.xml", u"..", u"/tmp/abs.ybk"}) {
    EXPECT_EQ(target->Create(name, false, nullptr), nullptr) << Narrow(name);
    EXPECT_TRUE(target->InError());
    target->TakeError();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.xml"));
  EXPECT_FALSE(fs::exists(tmp.path() / "local" / "sub" / "inner.xml"));
  // A symbolic link planted under a plain file's name is not written through.
  std::ofstream(tmp.path() / "victim") << "keep";
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "local" / "planted.xml");
  EXPECT_EQ(target->Create(u"planted.xml", false, nullptr), nullptr);
  EXPECT_EQ(Slurp(tmp.path() / "victim"), "keep");
  EXPECT_EQ(target->OpenO(u"a.xml", false), nullptr);
  EXPECT_EQ(target->TakeError().Code(), kFileNotSupported);
  target->Rename(u"a", u"b");
  EXPECT_EQ(target->TakeError().Code(), kFileNotSupported);
  target->CreateDir(u"d", nullptr);
  EXPECT_EQ(target->TakeError().Code(), kFileNotSupported);
}

TEST(VsdDirTest, ArchiveWithoutItsJournalKeepsTheImageOnly) {
  TempDir tmp;
  const fs::path local = tmp.path() / "local";
  fs::create_directories(local);
  {
    std::unique_ptr<ro_dir> target = CreateVsdDir(OpenLocal(local));
    std::unique_ptr<ro_file> image(target->Create(u"LoneD.ybk", false, nullptr));
    ASSERT_NE(image, nullptr);
    WriteAllTo(*image, Pattern(300, 5));
    image->Flush();
  }
  // No trailer or tail was written: the stream checker refuses it.
  const std::string said = CheckArchive(local, "LoneD.ybk", tmp.path() / "out");
  EXPECT_NE(said.substr(0, 3), "ok ") << said;
}

// --- the upload source over volume sets made by the scripts ---

class OvDirTest : public ::testing::Test {
 protected:
  // Stores the fixture stream `fixture` as the archive `base` in `dir`.
  void MakeSet(const fs::path& dir, const std::string& fixture, const std::string& base,
               const std::string& sizes) {
    fs::create_directories(dir);
    std::string said;
    ASSERT_EQ(RunCommand(PackedStreamScript() + " volumes " + (FixtureDir() / fixture).string() +
                             " " + dir.string() + " " + base + " " + sizes + " 2>&1",
                         &said),
              0)
        << said;
  }
  TempDir tmp;
};

TEST_F(OvDirTest, VolumeSetListsJournalThenImageAndReadsTheFrames) {
  const fs::path dir = tmp.path() / "set";
  MakeSet(dir, "with_meta.bin", "BackupD.ybk", "1000 1000");
  Spill(dir / "notes.txt", "x");
  std::vector<std::string> volumes;
  for (const auto& entry : fs::directory_iterator(dir)) volumes.push_back(entry.path().filename());
  ASSERT_GE(volumes.size(), 3u);

  std::unique_ptr<ri_dir> source = OpenOVasDir(OpenLocal(dir));
  EXPECT_EQ(List(*source), (std::vector<std::string>{"BackupD.ybk.jrnl", "BackupD.ybk"}));
  // Two members read side by side.
  std::unique_ptr<ri_file> image(source->OpenI(u"BackupD.ybk", false));
  std::unique_ptr<ri_file> journal(source->OpenI(u"BackupD.ybk.jrnl", false));
  ASSERT_NE(image, nullptr);
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(ReadAll(*journal), Fixture("with_meta.journal"));
  EXPECT_EQ(ReadAll(*image), Fixture("with_meta.image"));
  EXPECT_EQ(ReadMember(*source, u"OV_parameters"), Fixture("with_meta.meta"));
  Common::Error e;
  EXPECT_EQ(ReadMember(*source, u"BackupD2.ybk", &e), "<null>");
  EXPECT_EQ(e.Code(), kFileNotFound);

  // The file form given a later volume names the set's archive.
  for (const std::string& v : volumes) {
    if (v == "notes.txt" || v == "BackupD.ybk") continue;
    std::unique_ptr<ri_dir> byFile = OpenOVasDir(OpenLocal(dir), Wide(v));
    EXPECT_EQ(List(*byFile), (std::vector<std::string>{"BackupD.ybk.jrnl", "BackupD.ybk"})) << v;
  }
}

TEST_F(OvDirTest, MissingVolumeIsReportedAsCorruptArchive) {
  const fs::path dir = tmp.path() / "set";
  MakeSet(dir, "basic.bin", "GapD.ybk", "500 500 500");
  std::vector<fs::path> volumes;
  for (const auto& entry : fs::directory_iterator(dir)) volumes.push_back(entry.path());
  std::sort(volumes.begin(), volumes.end());
  ASSERT_GE(volumes.size(), 3u);
  fs::remove(dir / "GapD2.ybk");
  std::unique_ptr<ri_dir> source = OpenOVasDir(OpenLocal(dir));
  Common::Error e;
  EXPECT_EQ(ReadMember(*source, u"GapD.ybk", &e), "<null>");
  EXPECT_NE(e.Code(), 0u);
  // With no volume left the reader reports the archive missing.
  for (const fs::path& v : volumes) fs::remove(v);
  EXPECT_EQ(ReadMember(*source, u"GapD.ybk", &e), "<null>");
  EXPECT_EQ(e.Code(), Common::ErrorCode{kFileNotFound}) << Narrow(e.Text());
  EXPECT_EQ(e.Cause().Code(), Common::ErrorCode{kFileCorrupted});
  EXPECT_EQ(Narrow(e.Cause().Text()), "The file is corrupted.");
}

std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return Narrow(e.Text());
  }
  return "<no error>";
}

TEST_F(OvDirTest, NamesAndDirectoriesThatAreRefused) {
  using Backup::Online::GetSatelliteFileName;
  EXPECT_EQ(GetSatelliteFileName(u"XD.ybk"), u"XD.ybk.jrnl");
  EXPECT_EQ(GetSatelliteFileName(u"BackupF.ybk"), u"BackupF.ybk.meta");
  const struct {
    const char16_t* archive;
    const char* text;
  } bad[] = {
      {u"D.ybk", "Invalid file name.\n"},
      {u"Backupf.ybk", "Cannot determine whether the backup is a disk backup or a file backup."},
      {u"BackupX.ybk", "Cannot determine whether the backup is a disk backup or a file backup."},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(ThrownText([&] { GetSatelliteFileName(c.archive); }), c.text);
  }

  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  Spill(empty / "notes.txt", "x");
  EXPECT_EQ(ThrownText([&] { OpenOVasDir(OpenLocal(empty)); }),
            "No .ybk file of the Orvane backup is found. Cannot perform Orvane without it.");
  EXPECT_EQ(ThrownText([&] { OpenOVasDir(OpenLocal(empty), u"notes.txt"); }),
            "It is not a valid .ybk file of the Orvane backup.");

  const fs::path two = tmp.path() / "two";
  MakeSet(two, "basic.bin", "FirstD.ybk", "");
  MakeSet(two, "basic.bin", "OtherD.ybk", "");
  EXPECT_EQ(ThrownText([&] { OpenOVasDir(OpenLocal(two)); }),
            "There are several Orvane backups in this directory. Please process them one by one "
            "or distribute them to separate directories.\n");
}

}  // namespace
