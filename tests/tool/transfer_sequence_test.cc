// Randomized sequences of uploads and downloads through the built ov_tool
// against ov_gateway_sim over TLS, on one store. Each step uploads a backup
// or downloads a box (whole, or files named), with box and archive names in
// several spellings the storage takes for one (letter case, accented
// letters, the Kelvin sign for K, disk and file backups), by a user or by an
// administrator (whose box is the front of its files' full names,
// "brand#account::box::"), sometimes with a
// journal of the other suffix put into the box as another writer would, a
// fault at one of the simulator's requests, or a SIGTERM or kill -9 while
// the simulator holds a request up, another client of the account that
// rewrites a staged member at its size, or a reply that comes late.
//
// After every step the simulator's store is the truth, read from its
// directory and judged with what each upload sent (the SHA-256 of every
// image and journal), never with the tool's own rules:
//  - a download that exits 0 wrote, for every archive the store holds in
//    the box (or for each named one), that archive whole, and it is one
//    upload's pair; every archive it left in the folder is the store's;
//  - a download refused without a fault or a signal has its cause in the
//    store (a mix, a member missing, a commit record, a stray journal);
//  - an upload that made its backup available left its pair in the box; one
//    that failed otherwise, the box's pair as it was;
//  - every record line says what the store holds, a member said to be kept
//    is kept, and no member of a run whose record stands is gone;
//  - no box holds an archive that is not one upload's pair whole unless a
//    record of it stands;
//  - exit codes are among those the tool documents.
//
// The fixed seeds run in CI. scripts/sweep-transfer runs new ones for many
// more steps through the variables OV_SEQUENCE_* (see SequenceConfig).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "sequence_store.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;
using namespace sequence_test;

// Which spellings the steps draw from. Each is a way in which one name
// reaches the storage in more than one form.
struct Spellings {
  bool boxCase = false;         // a box in other letter case (W, w)
  bool boxBeyondAscii = false;  // a box beyond ASCII (ÉTÉ, été, the Kelvin sign)
  bool archiveCase = false;     // an archive in other letter case
  bool strayJournal = false;    // a journal of the other suffix beside an archive
  bool adminLayout = false;     // the box as an administrator names it

  static Spellings Every() { return {true, true, true, true, true}; }
  // From a list of the names above ("box-case,stray-journal"), or "all".
  static Spellings Parse(const std::string& text) {
    if (text == "all") return Every();
    Spellings s;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
      s.boxCase = s.boxCase || item == "box-case";
      s.boxBeyondAscii = s.boxBeyondAscii || item == "box-beyond-ascii";
      s.archiveCase = s.archiveCase || item == "archive-case";
      s.strayJournal = s.strayJournal || item == "stray-journal";
      s.adminLayout = s.adminLayout || item == "admin-layout";
    }
    return s;
  }
};

// The run's knobs, from the environment where given (the sweep script).
struct SequenceConfig {
  uint64_t seed = 0;
  int steps = 0;
  // Every spelling unless the sweep script narrows them (OV_SEQUENCE_SPELLINGS).
  Spellings spellings = Spellings::Every();
  bool goOn = false;     // go on after a failing step
  bool verbose = false;  // a line per step on standard output
  std::set<int> only;    // run only these steps (a reduced sequence)

  static SequenceConfig For(uint64_t seed, int steps) {
    SequenceConfig c;
    c.seed = seed;
    c.steps = steps;
    if (const char* v = getenv("OV_SEQUENCE_SEED")) c.seed = std::strtoull(v, nullptr, 0);
    if (const char* v = getenv("OV_SEQUENCE_STEPS")) c.steps = std::atoi(v);
    if (const char* v = getenv("OV_SEQUENCE_SPELLINGS")) c.spellings = Spellings::Parse(v);
    if (const char* v = getenv("OV_SEQUENCE_GO_ON")) c.goOn = *v == '1';
    if (const char* v = getenv("OV_SEQUENCE_VERBOSE")) c.verbose = *v == '1';
    if (const char* v = getenv("OV_SEQUENCE_ONLY")) {
      std::istringstream in(v);
      std::string item;
      while (std::getline(in, item, ',')) c.only.insert(std::atoi(item.c_str()));
    }
    return c;
  }
};

// Names the storage takes for one, by family; the first of each is its
// plain spelling.
const std::vector<std::vector<std::string>> kBoxes = {
    {"W", "w"},
    {"KB", "kb",
     "\xE2\x84\xAA"
     "B"},                                                             // Kelvin sign
    {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"}};  // ÉTÉ été Été

// The box spellings that `spellings` allows.
std::vector<std::string> BoxSpellings(const Spellings& spellings) {
  std::vector<std::string> boxes;
  for (const auto& family : kBoxes) {
    for (size_t k = 0; k < family.size(); ++k) {
      bool ascii = true;
      for (unsigned char c : family[k]) ascii = ascii && c < 0x80;
      if ((ascii || spellings.boxBeyondAscii) && (k == 0 || spellings.boxCase))
        boxes.push_back(family[k]);
    }
  }
  return boxes;
}

// Archives: a disk backup, a file backup beyond ASCII, and a disk backup
// whose name starts with the Kelvin sign.
const std::vector<std::vector<std::string>> kArchives = {
    {"SampleD.ybk", "SAMPLED.ybk", "sampleD.YBK"},
    {"\xC3\x89t\xC3\xA9"
     "F.ybk",
     "\xC3\x89T\xC3\x89"
     "F.ybk",
     "\xC3\xA9t\xC3\xA9"
     "F.ybk"},
    {"\xE2\x84\xAA"
     "eyD.ybk",
     "KeyD.ybk", "KEYD.ybk"}};

// Each family's backups: image and journal sizes; the first two alike, so
// that some commits exchange members of one size.
constexpr int kVersions = 3;
constexpr int kImageBytes[kVersions] = {28000, 28000, 34000};
constexpr int kJournalBytes[kVersions] = {2000, 2000, 2600};

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  size_t Below(size_t n) { return static_cast<size_t>(engine_() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }
  // One of the names, each as likely as its weight says.
  std::string Weighted(const std::vector<std::pair<std::string, int>>& choices) {
    int total = 0;
    for (const auto& [name, weight] : choices) total += weight;
    int at = static_cast<int>(Below(static_cast<size_t>(total)));
    for (const auto& [name, weight] : choices) {
      if (at < weight) return name;
      at -= weight;
    }
    return choices.back().first;
  }

 private:
  std::mt19937_64 engine_;
};

enum class Action { kUpload, kDownloadBox, kDownloadFiles, kStrayJournal };
enum class Upset { kNone, kFault, kTerm, kKill };

struct Step {
  int number = 0;
  Action action = Action::kUpload;
  std::string box;                  // as typed
  bool admin = false;               // by an administrator's certificate
  int family = 0;                   // of the archive (upload, stray journal)
  std::string archive;              // the archive's name (upload, stray journal)
  int version = 0;                  // which backup of the family an upload sends
  std::vector<std::string> listed;  // names given to a download
  std::string strayName;            // the stray journal's name and bytes
  std::string strayBytes;
  Upset upset = Upset::kNone;
  std::vector<std::string> faults;  // the simulator's --fault values for kFault
  std::string signalMethod;         // kTerm, kKill: sent once the simulator holds
  int signalNth = 0;                // this request up, this long after it came
  int signalAfterMs = 0;
  // Listings of this step leave out the names that hold this text (a
  // listing cut short or not yet showing a name); empty: whole listings.
  std::string omit;
  // More of the simulator's options: another client of the account that
  // rewrites a staged member at its size, a reply that comes late.
  std::vector<std::string> extra;
  // Another client rewrites a staged member: the upload may fail for it.
  bool OtherWriterComes() const {
    for (const std::string& option : extra)
      if (option.find("other-writer=") != std::string::npos) return true;
    return false;
  }

  // The box as the store keeps it: a user's by its name, an
  // administrator's by the front of its files' full names.
  std::string BoxKey() const { return admin ? "0#acct::" + box + "::" : box; }

  std::string Describe() const {
    std::string text = "step " + std::to_string(number) + (admin ? " (administrator)" : "") + ": ";
    switch (action) {
      case Action::kUpload:
        text += "upload " + archive + " (backup " + std::to_string(version) + ") into " + box;
        break;
      case Action::kDownloadBox:
        text += "download the box " + box;
        break;
      case Action::kDownloadFiles:
        text += "download from " + box + ":";
        for (const std::string& n : listed) text += " --file " + n;
        break;
      case Action::kStrayJournal:
        text += "another writer puts " + strayName + " (" +
                (version >= 0 ? "the journal of backup " + std::to_string(version)
                              : std::to_string(strayBytes.size()) + " bytes of no backup") +
                ") into " + box;
        break;
    }
    switch (upset) {
      case Upset::kNone:
        break;
      case Upset::kFault:
        for (const std::string& fault : faults) text += "; fault " + fault;
        break;
      case Upset::kTerm:
      case Upset::kKill:
        text += std::string(upset == Upset::kTerm ? "; SIGTERM" : "; kill -9") + " " +
                std::to_string(signalAfterMs) + " ms after " + signalMethod + " #" +
                std::to_string(signalNth) + " came";
        break;
    }
    if (!omit.empty()) text += "; listings leave out names holding " + omit;
    for (const std::string& option : extra) text += " " + option;
    return text;
  }
};

// How long the simulator holds up the request a signal waits for.
constexpr int kHoldMs = 700;

// A step of the sequence `seed`: made from the seed and the step's number
// alone, so that a reduced sequence runs its steps as the whole one did.
Step MakeStep(uint64_t seed, int number, const Spellings& spellings) {
  Rng rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(number) * 0x2545F4914F6CDD1Dull);
  Step s;
  s.number = number;
  const auto spelling = [&](const std::vector<std::string>& family) {
    return spellings.archiveCase ? rng.Pick(family) : family.front();
  };
  const std::vector<std::string> boxes = BoxSpellings(spellings);
  s.box = rng.Pick(boxes);
  // Drawn apart, so that the other draws of a seed stay what they were.
  Rng layout(seed * 0xD1B54A32D192ED03ull + static_cast<uint64_t>(number));
  s.admin = spellings.adminLayout && layout.Chance(30);
  // Now and then the step's listings leave out the records, keeps, run
  // files or guards of commits, or all of a run's own names.
  Rng listing(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(number) * 7919u);
  if (listing.Chance(25))
    s.omit = listing.Weighted(
        {{".ovcommit", 3}, {".ovkeep", 1}, {".ovrun", 1}, {".ov", 2}, {"mixed.", 1}});
  const size_t r = rng.Below(100);
  s.action = r < 45                   ? Action::kUpload
             : r < 70                 ? Action::kDownloadBox
             : r < 90                 ? Action::kDownloadFiles
             : spellings.strayJournal ? Action::kStrayJournal
                                      : Action::kUpload;
  s.family = static_cast<int>(rng.Below(kArchives.size()));
  s.archive = spelling(kArchives[static_cast<size_t>(s.family)]);
  s.version = static_cast<int>(rng.Below(kVersions));
  if (s.action == Action::kDownloadFiles) {
    const size_t count = 1 + rng.Below(2);
    for (size_t i = 0; i < count; ++i) {
      std::string name = spelling(kArchives[rng.Below(kArchives.size())]);
      // Now and then the journal is named instead of the image.
      if (rng.Chance(20)) name += JournalSuffixOf(name);
      s.listed.push_back(name);
    }
  }
  if (s.action == Action::kStrayJournal) {
    // The journal of the other suffix: an older upload's journal of the
    // family, or bytes of no upload at all.
    const std::string own = JournalSuffixOf(s.archive);
    s.strayName = s.archive + (own == ".jrnl" ? ".meta" : ".jrnl");
    if (rng.Chance(50)) {
      s.version = static_cast<int>(rng.Below(kVersions));
      s.strayBytes.clear();  // filled with that backup's journal when run
    } else {
      s.version = -1;
      s.strayBytes.resize(1500 + rng.Below(1000));
      for (char& c : s.strayBytes) c = static_cast<char>(rng.Below(256));
    }
    return s;
  }
  const bool upload = s.action == Action::kUpload;
  // Now and then another client of the account rewrites a staged member of
  // the upload at its size (the simulator plays it, through its own locks):
  // where the member's lock lapsed as its upload ended (the reply to the
  // lock change that ends it held past a short lease), or between the
  // commit's last look at the members and its moves. And now and then a
  // reply comes late. Drawn apart, so the other draws stay.
  Rng other(seed * 0xA24BAED4963EE407ull + static_cast<uint64_t>(number) * 104729u);
  if (upload && other.Chance(15)) {
    const std::string member =
        "." + s.archive + (other.Chance(50) ? JournalSuffixOf(s.archive) : std::string());
    if (other.Chance(50))
      s.extra = {"--lease-ms", "1000", "--fault",
                 "method=LockFile,match=" + member +
                     "\",match=LOCK_NORMAL,nth=1,delay=2500,other-writer=" + member};
    else
      s.extra = {"--fault", "method=DeleteFile,match=." + s.archive +
                                ".ovsum\",nth=2,delay=1500,other-writer=" + member};
  }
  // Now and then the hold of the box's members lapses while the commit
  // ends (the reply to the removal of its record comes past a short lease)
  // and another client rewrites a member in the box. Drawn apart too.
  Rng ending(seed * 0xC2B2AE3D27D4EB4Full + static_cast<uint64_t>(number) * 15485863u);
  if (upload && s.extra.empty() && ending.Chance(8)) {
    const std::string member =
        s.archive + (ending.Chance(50) ? JournalSuffixOf(s.archive) : std::string());
    s.extra = {"--lease-ms", "1000", "--fault",
               "method=DeleteFile,match=.ovcommit.,nth=1,delay=2500,other-writer=" + member};
  }
  if (other.Chance(15)) {
    const std::string method = other.Weighted({{"LockFile", 3},
                                               {"UnlockFile", 2},
                                               {"GetFileInfo", 2},
                                               {"GetFileSize", 1},
                                               {"DeleteFile", 1},
                                               {"SwapFiles", 1},
                                               {"RenameFile", 1}});
    s.extra.insert(s.extra.end(),
                   {"--fault", "method=" + method + ",nth=" + std::to_string(1 + other.Below(4)) +
                                   ",delay=" + std::to_string(100 + other.Below(2000))});
  }
  // Uploads meet more upsets, most of them in the commit: that is where a
  // box is left mixed, which the downloads after it must refuse.
  const size_t u = rng.Below(100);
  s.upset = u < (upload ? 35 : 45)   ? Upset::kNone
            : u < (upload ? 75 : 80) ? Upset::kFault
            : u < (upload ? 85 : 90) ? Upset::kTerm
                                     : Upset::kKill;
  if (s.upset == Upset::kFault) {
    // Now and then a second fault in the same run, as when the gateway
    // fails again while the tool learns or undoes what the first did.
    for (int faults = rng.Chance(30) ? 2 : 1; faults > 0; --faults) {
      const std::string method = upload ? rng.Weighted({{"SwapFiles", 7},
                                                        {"RenameFile", 2},
                                                        {"GetFileInfoList", 3},
                                                        {"DeleteFile", 2},
                                                        {"GetFileSize", 2},
                                                        {"LockFile", 2},
                                                        {"ExtendedOpenCreate", 2}})
                                        : rng.Weighted({{"GetFileInfoList", 3},
                                                        {"ExtendedOpenCreate", 1},
                                                        {"GetFileSize", 1},
                                                        {"LockFile", 1}});
      // A refusal the tool does not know, one refused for good, a
      // transient one, a request carried out whose reply is lost, a
      // connection closed after the reply, "not found".
      const std::string action = rng.Weighted({{"status=0x98ab12", 2},
                                               {"status=0x98041A", 1},
                                               {"status=0x9800E0", 1},
                                               {"close=before-header", 2},
                                               {"close=after-reply", 1},
                                               {"status=0x980028", 1}});
      // From that request on, now and then, rather than that one alone.
      const std::string nth = std::to_string(1 + rng.Below(3)) + (rng.Chance(35) ? "-99" : "");
      s.faults.push_back("method=" + method + ",nth=" + nth + "," + action);
    }
    // And now and then every exchange of the commit after its first is
    // refused, so that neither the commit nor its undoing can end.
    if (upload && rng.Chance(12)) s.faults = {"method=SwapFiles,nth=2-99,status=0x98ab12"};
  } else if (s.upset != Upset::kNone) {
    s.signalMethod = upload ? rng.Weighted({{"SwapFiles", 3},
                                            {"RenameFile", 1},
                                            {"DeleteFile", 3},
                                            {"GetFileSize", 1},
                                            {"GetFileInfoList", 1},
                                            {"LockFile", 1},
                                            {"ReplaceFile", 1},
                                            {"ExtendedOpenCreate", 1}})
                            : rng.Weighted({{"GetFileInfoList", 1},
                                            {"ExtendedOpenCreate", 1},
                                            {"ReadFile", 1},
                                            {"LockFile", 1},
                                            {"GetFileSize", 1}});
    // An upload's removals come in a row at its end (its marks, its record,
    // what earlier runs left for the archive): any of them may be the one.
    s.signalNth = 1 + static_cast<int>(rng.Below(s.signalMethod == "DeleteFile" ? 8
                                                 : upload                       ? 3
                                                                                : 4));
    // Mostly while the simulator holds that request up (its reply not yet
    // sent), else at a later moment of the run.
    s.signalAfterMs = static_cast<int>(rng.Chance(70) ? rng.Below(kHoldMs - 100) : rng.Below(1500));
  }
  return s;
}

// A run that takes longer than this is taken for hung and killed.
constexpr auto kRunLimit = std::chrono::seconds(90);

// A run of the built program and what was done to it.
struct Watched {
  ProgramRun run;
  bool signalSent = false;     // the step's signal
  bool pauseCanceled = false;  // SIGTERM sent when it announced a pause
  bool hung = false;
  bool Killed() const { return run.signal == SIGKILL; }
};

// The lines by which the program announces a pause: the run is canceled
// (SIGTERM) there rather than waited out, a cancel at a moment of its own.
bool AnnouncesAPause(const std::string& err) {
  for (const char* pause :
       {"Next attempt in ", "Reconnecting in ", "Waiting for it to be released."})
    if (err.find(pause) != std::string::npos) return true;
  return false;
}

// Runs ov_tool with `args` and the user's certificate on standard input;
// sends the step's signal once the simulator counted the request it waits
// for and the step's time after it passed.
Watched RunWatched(const std::vector<std::string>& args, const SimTest::Sim& sim,
                   const Step& step) {
  const char* certificate = step.admin ? "/admin.bundle.pem" : "/user.bundle.pem";
  Watched w;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return w;
  const std::string program = ToolProgram();
  const std::string pem = SimTest::Pki() + certificate;
  const std::string ca = SimTest::Pki() + "/ca.pem";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int in = open(pem.c_str(), O_RDONLY);
    dup2(in, 0);
    setenv("QUANDOR_TLS_CA_FILE", ca.c_str(), 1);
    // The system's trust store is not needed to trust the simulator, and
    // reading it is most of a short run's start-up.
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> held;
  const bool signals = step.upset == Upset::kTerm || step.upset == Upset::kKill;
  while (open_streams > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > kRunLimit && !w.hung) {
      w.hung = true;
      kill(pid, SIGKILL);
    }
    if (signals && !w.signalSent) {
      if (!held && sim.Stat("method." + step.signalMethod) >= step.signalNth) held = now;
      if (held && now - *held >= std::chrono::milliseconds(step.signalAfterMs)) {
        kill(pid, step.upset == Upset::kTerm ? SIGTERM : SIGKILL);
        w.signalSent = true;
      }
    }
    if (!w.pauseCanceled && !w.signalSent && AnnouncesAPause(w.run.err)) {
      kill(pid, SIGTERM);
      w.pauseCanceled = true;
    }
    if (poll(fds, 2, 5) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      (i == 0 ? w.run.out : w.run.err).append(buffer, static_cast<size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  w.run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  w.run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return w;
}

// A file a download left in its folder, read by the independent readers.
struct LocalFile {
  std::string name;
  bool archive = false;  // a name ending in ".ybk"
  bool whole = false;    // and the readers took it whole
  std::string image, journal, reason;
};

std::vector<LocalFile> ReadLocal(const fs::path& dir) {
  std::string said;
  RunCommand("python3 " + TestSupport::SourcePath("tests/tool/local_archives.py") + " '" +
                 dir.string() + "' 2>&1",
             &said);
  const auto unhex = [](const std::string& hex) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return text;
  };
  std::vector<LocalFile> files;
  std::istringstream lines(said);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, hex;
    words >> kind >> hex;
    LocalFile f;
    f.name = unhex(hex);
    if (kind == "archive") {
      f.archive = f.whole = true;
      words >> f.image >> f.journal;
    } else if (kind == "bad") {
      f.archive = true;
      std::getline(words, f.reason);
    } else if (kind != "file") {
      f.name = "?";
      f.reason = line;  // the helper itself failed
    }
    files.push_back(f);
  }
  return files;
}

// The text of each line of `text` that starts with `start`, from there.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    found.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return found;
}

// The word after `marker` in `line` up to a blank or ")" (a trailing full
// stop dropped); empty when the marker is not there.
std::string WordAfter(const std::string& line, const std::string& marker) {
  const size_t at = line.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t from = at + marker.size();
  std::string word = line.substr(from, line.find_first_of(" )", from) - from);
  if (!word.empty() && word.back() == '.') word.pop_back();
  return word;
}

// The exit codes the tool documents (README).
bool IsDocumentedExit(int code) {
  return code == 0 || (code >= 5 && code <= 16);
}

// One sequence on one store: its steps, the model of what was sent, the
// failures found.
class Sequence {
 public:
  Sequence(const SequenceConfig& config, const fs::path& work)
      : config_(config), work_(work), store_(work / "store") {
    fs::create_directories(store_);
  }

  // Makes each family's backups with the independent builder, and a source
  // folder for each spelling of each backup.
  bool MakeBackups() {
    for (size_t f = 0; f < kArchives.size(); ++f) {
      for (int v = 0; v < kVersions; ++v) {
        const fs::path made = work_ / "made" / (std::to_string(f) + "_" + std::to_string(v));
        std::string said;
        const std::string& first_name = kArchives[f].front();
        const std::string kind(1, first_name[first_name.size() - 5]);
        const std::string base = "Gen" + kind + ".ybk";
        const int rc = RunCommand(
            "python3 " + TestSupport::SourcePath("testing/online/sample_backup.py") + " " +
                (made / "parts").string() + " " + (made / "volumes").string() + " " + base + " " +
                std::to_string(kImageBytes[v]) + " " + std::to_string(kJournalBytes[v]) +
                " --seed=" + std::to_string(20 + 10 * f + static_cast<size_t>(v)) + " 2>&1",
            &said);
        if (rc != 0) {
          ADD_FAILURE() << said;
          return false;
        }
        const std::string image = Slurp(made / "parts" / "image");
        journals_[f][v] = Slurp(made / "parts" / "journal");
        pairs_[f][v] = Pair{Sha256Hex(image), Sha256Hex(journals_[f][v])};
        const fs::path volume = made / "volumes" / ("Gen" + kind + "1.ybk");
        for (size_t k = 0; k < kArchives[f].size(); ++k) {
          const std::string& name = kArchives[f][k];
          const fs::path dir = SourceOf(f, v, name);
          fs::create_directories(dir);
          // The single volume: the name with 1 before its extension.
          const std::string first =
              name.substr(0, name.size() - 4) + "1" + name.substr(name.size() - 4);
          fs::create_hard_link(volume, dir / first);
        }
      }
    }
    return true;
  }

  // Runs the steps; false after a failing step unless told to go on.
  void Run() {
    for (int n = 1; n <= config_.steps; ++n) {
      if (!config_.only.empty() && config_.only.count(n) == 0) continue;
      const Step step = MakeStep(config_.seed, n, config_.spellings);
      const size_t failures = failures_;
      RunStep(step);
      ++ran_;
      if (::testing::Test::HasFatalFailure()) break;
      if (failures_ != failures && !config_.goOn) break;
    }
    std::string outcomes;
    for (const auto& [outcome, count] : outcomes_)
      outcomes += (outcomes.empty() ? "" : ",") + outcome + ":" + std::to_string(count);
    std::printf("SEQUENCE RAN seed=%llu steps=%d failed=%zu outcomes=%s\n",
                static_cast<unsigned long long>(config_.seed), ran_, failures_, outcomes.c_str());
    std::fflush(stdout);
  }

 private:
  fs::path SourceOf(size_t family, int version, const std::string& name) const {
    size_t k = 0;
    while (k < kArchives[family].size() && kArchives[family][k] != name) ++k;
    return work_ / "sources" /
           (std::to_string(family) + "_" + std::to_string(version) + "_" + std::to_string(k));
  }

  std::vector<std::string> BaseArgs(const char* mode, uint16_t port, const std::string& box,
                                    const fs::path& vault) const {
    return {mode,      "--server", "127.0.0.1",   "--port", std::to_string(port),
            "--brand", "0",        "--account",   "acct",   "--box",
            box,       "--vault",  vault.string()};
  }

  void RunStep(const Step& step) {
    const auto started = std::chrono::steady_clock::now();
    const auto ms = [](auto d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    step_ = &step;
    before_ = ReadStore(store_);
    if (step.action == Action::kStrayJournal) {
      const std::string bytes = step.version >= 0
                                    ? journals_[static_cast<size_t>(step.family)][step.version]
                                    : step.strayBytes;
      if (step.admin)
        PlaceInStore(store_, "", step.BoxKey() + step.strayName, bytes);
      else
        PlaceInStore(store_, step.box, step.strayName, bytes);
      ++outcomes_["stray"];
      after_ = ReadStore(store_);
      Log(step.Describe());
      CheckEveryStep(nullptr);
      return;
    }
    std::vector<std::string> sim_args;
    if (step.upset == Upset::kFault)
      for (const std::string& fault : step.faults)
        sim_args.insert(sim_args.end(), {"--fault", fault});
    if (step.upset == Upset::kTerm || step.upset == Upset::kKill)
      sim_args = {"--fault", "method=" + step.signalMethod +
                                 ",nth=" + std::to_string(step.signalNth) +
                                 ",delay=" + std::to_string(kHoldMs)};
    if (!step.omit.empty())
      sim_args.insert(sim_args.end(), {"--fault", "method=GetFileInfoList,omit=" + step.omit});
    sim_args.insert(sim_args.end(), step.extra.begin(), step.extra.end());
    SimTest::Sim sim(sim_args, store_.string());
    ASSERT_NE(sim.port(), 0);
    std::vector<std::string> args;
    fs::path local;
    if (step.action == Action::kUpload) {
      sent_.insert(pairs_[static_cast<size_t>(step.family)][step.version]);
      args = BaseArgs("--ov", sim.port(), step.box,
                      SourceOf(static_cast<size_t>(step.family), step.version, step.archive));
    } else {
      local = work_ / ("local" + std::to_string(step.number));
      fs::create_directories(local);
      args = BaseArgs("--vsd", sim.port(), step.box, local);
      for (const std::string& name : step.listed) args.insert(args.end(), {"--file", name});
    }
    const auto run_started = std::chrono::steady_clock::now();
    const Watched w = RunWatched(args, sim, step);
    const auto run_ended = std::chrono::steady_clock::now();
    sim.Stop();
    after_ = ReadStore(store_);
    std::string what = step.Describe() + " -> ";
    what += w.run.signal != 0 ? "signal " + std::to_string(w.run.signal)
                              : "exit " + std::to_string(w.run.code);
    if (w.pauseCanceled) what += " (canceled in a pause)";
    ++outcomes_[std::string(step.action == Action::kUpload ? "upload/" : "download/") +
                (w.run.signal != 0 ? "signal" + std::to_string(w.run.signal)
                                   : std::to_string(w.run.code))];
    if (step.upset >= Upset::kTerm && !w.signalSent) what += " (ended before the signal)";
    what += " [" + ms(run_started - started) + "+" + ms(run_ended - run_started) + "+" +
            ms(std::chrono::steady_clock::now() - run_ended) + " ms]";
    Log(what);
    run_ = &w;
    CheckEveryStep(&w);
    if (step.action == Action::kUpload) {
      CheckUpload(w);
    } else {
      CheckDownload(w, local);
    }
    run_ = nullptr;
    if (!local.empty()) fs::remove_all(local);
  }

  void Log(const std::string& line) {
    log_.push_back(line);
    if (config_.verbose) {
      std::printf("SEQUENCE STEP seed=%llu %s\n", static_cast<unsigned long long>(config_.seed),
                  line.c_str());
      std::fflush(stdout);
    }
  }

  // Hints at the spellings a failing step met, for sorting failures.
  std::string Hints() const {
    std::set<std::string> hints;
    const std::string box = Fold(step_->BoxKey());
    for (unsigned char c : step_->box)
      if (c >= 0x80) hints.insert("box-beyond-ascii");
    for (const auto* store : {&before_, &after_}) {
      for (const StoredFile& f : *store) {
        if (f.suffix == kStaging || Fold(f.suffix) != box) continue;
        if (f.suffix != step_->BoxKey()) hints.insert("box-other-spelling");
      }
      for (const auto& [key, a] : BoxView(*store, box)) {
        if (HasStrayJournal(a)) hints.insert("stray-journal");
        for (const auto& [name, sha] : a.journals)
          if (a.image && IsKindJournal(name) && name.substr(0, name.size() - 5) != a.imageName)
            hints.insert("pair-spelled-apart");
        for (const std::string& named : step_->listed)
          if (a.image && ArchiveKey(named) == key &&
              named.substr(0, a.imageName.size()) != a.imageName)
            hints.insert("archive-other-spelling");
        if (step_->action == Action::kUpload && a.image && key == Fold(step_->archive) &&
            a.imageName != step_->archive)
          hints.insert("archive-other-spelling");
      }
    }
    std::string text;
    for (const std::string& h : hints) text += (text.empty() ? "" : ",") + h;
    return text.empty() ? "-" : text;
  }

  void Fail(const std::string& check, const std::string& detail) {
    ++failures_;
    const std::string hints = Hints();
    std::printf("SEQUENCE FAIL seed=%llu step=%d check=%s hints=%s :: %s\n",
                static_cast<unsigned long long>(config_.seed), step_->number, check.c_str(),
                hints.c_str(), detail.c_str());
    std::fflush(stdout);
    std::string steps;
    for (const std::string& line : log_) steps += "  " + line + "\n";
    std::string store;
    for (const StoredFile& f : after_)
      store += "  " + f.suffix + "/" + f.name + "  " + f.sha.substr(0, 12) + "\n";
    std::string said;
    if (run_ != nullptr) said = "stdout:\n" + run_->run.out + "stderr:\n" + run_->run.err;
    ADD_FAILURE() << check << " (seed " << config_.seed << ", step " << step_->number << ", hints "
                  << hints << "): " << detail << "\nsteps:\n"
                  << steps << "store after the step:\n"
                  << store << said;
  }

  // Checks that hold after any step.
  void CheckEveryStep(const Watched* w) {
    if (w != nullptr) {
      if (w->hung) Fail("run-did-not-end", "killed after the time limit");
      if (!w->Killed() && w->run.signal != 0)
        Fail("died-of-a-signal", "signal " + std::to_string(w->run.signal));
      if (w->run.signal == 0 && !IsDocumentedExit(w->run.code))
        Fail("undocumented-exit", "exit " + std::to_string(w->run.code));
      if (w->run.signal == 0 && w->run.code != 0 &&
          w->run.err.find("Completed successfully.") != std::string::npos)
        Fail("success-line-on-failure", "exit " + std::to_string(w->run.code));
    }
    const std::vector<Record> records = RecordsOf(after_);
    // A record that stood before the step and stands after it kept every
    // name of its run.
    for (const Record& r : records) {
      if (!StagingHolds(before_, r.name)) continue;
      for (const StoredFile& f : before_) {
        if (f.suffix != kStaging || f.name.rfind(r.token + ".", 0) != 0) continue;
        bool kept = false;
        for (const StoredFile& g : after_)
          kept = kept || (g.suffix == kStaging && g.name == f.name && g.sha == f.sha);
        if (!kept) Fail("kept-member-gone", ".ovtmp/" + f.name + " while " + r.name + " stands");
      }
    }
    // No box holds an archive that is not one upload's pair whole unless a
    // record of it stands; reported for the step that made it so.
    const std::set<std::string> was = Unguarded(before_), is = Unguarded(after_);
    for (const std::string& archive : is)
      if (was.count(archive) == 0) Fail("box-mixed-without-record", archive);
  }

  // "box/archive" of every archive that is not one upload's pair whole and
  // that no record guards. A journal of the other suffix than its own kind
  // letter names (another writer's) is no member of any archive.
  std::set<std::string> Unguarded(const std::vector<StoredFile>& store) const {
    std::set<std::string> found;
    const std::vector<Record> records = RecordsOf(store);
    for (const std::string& box : Boxes(store)) {
      for (const auto& [key, a] : BoxView(store, box)) {
        bool kind_journal = false;
        for (const auto& [name, sha] : a.journals)
          kind_journal = kind_journal || IsKindJournal(name);
        if (!a.image && !kind_journal) continue;
        if (IsWhole(a, sent_) || RecordStandsFor(records, box, key)) continue;
        found.insert(box + "/" + key);
      }
    }
    return found;
  }

  // The lines of the run that name a record and say it is removed or
  // stands, and the download's lines of an archive skipped for a record,
  // said against the store.
  void CheckRecordLines(const Watched& w) {
    for (const std::string& line : LinesStarting(w.run.err, "The record of this upload's commit")) {
      const std::string name = WordAfter(line, "(.ovtmp/");
      const bool removed = line.find(") is removed") != std::string::npos;
      const bool stands = line.find(") stands") != std::string::npos;
      if (name.empty() || (!removed && !stands)) {
        Fail("record-line-unread", line);
      } else if (StagingHolds(after_, name) != stands) {
        Fail("record-line-untrue", line);
      }
    }
    for (const std::string& line : LinesStarting(w.run.err, "Skipped ")) {
      const std::string name = WordAfter(line, "The record .ovtmp/");
      if (!name.empty() && !StagingHolds(after_, name)) Fail("record-line-untrue", line);
    }
  }

  void CheckUpload(const Watched& w) {
    if (w.Killed()) return;
    CheckRecordLines(w);
    const std::string box = Fold(step_->BoxKey());
    const std::string key = Fold(step_->archive);
    const Pair pair = pairs_[static_cast<size_t>(step_->family)][step_->version];
    auto before_box = BoxView(before_, box);
    auto after_box = BoxView(after_, box);
    const ArchiveView& was = before_box[key];
    const ArchiveView& is = after_box[key];
    const int code = w.run.code;
    const bool available =
        code == 0 || code == 16 ||
        (code == 8 && w.run.err.find("The backup was made available") != std::string::npos);
    if (available) {
      if (is.image != pair.first || is.journal != pair.second)
        Fail("upload-done-box-lacks-its-pair",
             "exit " + std::to_string(code) + ", the box " + step_->box + " holds " +
                 (is.image ? is.imageName : std::string("no image")) + ", journal " +
                 (is.journal ? is.journal->substr(0, 12) : std::string("none")));
    } else if (code == 15) {
      if (!RecordStandsFor(RecordsOf(after_), box, key))
        Fail("mixed-without-record", "exit 15 and no record of " + step_->archive);
      CheckMixedBoxLine(w, pair);
      // Each member said to be kept is, with the bytes the box held.
      for (size_t at = w.run.err.find("The previous "); at != std::string::npos;
           at = w.run.err.find("The previous ", at + 1)) {
        const std::string said = w.run.err.substr(at, w.run.err.find('\n', at) - at);
        const size_t is_kept = said.find(" is kept in the storage as .ovtmp/");
        if (is_kept == std::string::npos) continue;
        const std::string member = said.substr(13, is_kept - 13);
        const std::string staged = WordAfter(said, "as .ovtmp/");
        std::optional<std::string> held;
        for (const StoredFile& f : before_)
          if (f.suffix != kStaging && Fold(f.suffix) == box && Fold(f.name) == Fold(member))
            held = f.sha;
        bool kept = false;
        for (const StoredFile& f : after_)
          kept = kept || (f.suffix == kStaging && f.name == staged && held && f.sha == *held);
        if (!kept) Fail("kept-member-not-kept", said);
      }
    } else if (code == 8 && step_->OtherWriterComes() &&
               w.run.err.find("the box may hold members of two writers") != std::string::npos) {
      // Another client wrote a member as the commit's hold lapsed, after
      // the moves: the box may be mixed, and its record must refuse it.
      if (!RecordStandsFor(RecordsOf(after_), box, key))
        Fail("mixed-without-record", "exit 8 and no record of " + step_->archive);
    } else if (was.image != is.image || was.journal != is.journal) {
      Fail("failed-upload-changed-the-box", "exit " + std::to_string(code));
    }
    if (step_->upset == Upset::kNone && !step_->OtherWriterComes() && !w.pauseCanceled && code != 0)
      Fail("upload-failed-unprovoked", "exit " + std::to_string(code));
  }

  // The line of a commit that left the box mixed says whose member the box
  // holds under each name: each claim against the store before and after.
  void CheckMixedBoxLine(const Watched& w, const Pair& pair) {
    const std::string start = "may now hold members of two uploads: ";
    const size_t at = w.run.err.find(start);
    if (at == std::string::npos) return Fail("mixed-box-line-missing", "exit 15");
    std::string list = w.run.err.substr(at + start.size());
    list = list.substr(0, std::min(list.find(". The previous "), list.find(". Downloads of ")));
    const std::string box = Fold(step_->BoxKey());
    const auto held = [&](const std::vector<StoredFile>& store, const std::string& member) {
      std::optional<std::string> sha;
      for (const StoredFile& f : store)
        if (f.suffix != kStaging && Fold(f.suffix) == box && Fold(f.name) == Fold(member))
          sha = f.sha;
      return sha;
    };
    size_t from = 0;
    while (from < list.size()) {
      size_t end = list.find(", ", from);
      if (end == std::string::npos) end = list.size();
      const std::string claim = list.substr(from, end - from);
      from = end + 2;
      const bool none = claim.rfind("no ", 0) == 0;
      const std::string member =
          none ? claim.substr(3)
               : claim.substr(0, claim.find(" of this upload") == std::string::npos
                                     ? claim.find(" of the previous upload")
                                     : claim.find(" of this upload"));
      const std::string mine = EndsFolded(member, ".ybk") ? pair.first : pair.second;
      const std::optional<std::string> now = held(after_, member), was = held(before_, member);
      bool true_claim = false;
      if (none) {
        true_claim = !now;
      } else if (claim.find(" of this upload or of the previous one") != std::string::npos) {
        true_claim = now == mine || (now && now == was);
      } else if (claim.find(" of this upload or none") != std::string::npos) {
        true_claim = !now || now == mine;
      } else if (claim.find(" of this upload") != std::string::npos) {
        true_claim = now == mine;
      } else if (claim.find(" of the previous upload") != std::string::npos) {
        true_claim = now && now == was;
      }
      if (!true_claim) Fail("mixed-box-line-untrue", claim);
    }
  }

  void CheckDownload(const Watched& w, const fs::path& local) {
    if (w.Killed()) return;
    CheckRecordLines(w);
    const std::string box = Fold(step_->BoxKey());
    const std::vector<Record> records = RecordsOf(after_);
    std::map<std::string, ArchiveView> view = BoxView(after_, box);
    const bool whole_box = step_->action == Action::kDownloadBox;
    std::set<std::string> scope;
    if (whole_box) {
      for (const auto& [key, a] : view) scope.insert(key);
    } else {
      for (const std::string& name : step_->listed) scope.insert(ArchiveKey(name));
    }
    const std::vector<LocalFile> files = ReadLocal(local);
    std::map<std::string, const LocalFile*> archives;  // by folded name
    std::vector<const LocalFile*> journals;            // journals as plain files
    for (const LocalFile& f : files) {
      if (f.name == "?") Fail("local-folder-unread", f.reason);
      if (!f.archive) {
        if (!ArchiveKey(f.name).empty()) journals.push_back(&f);
        continue;
      }
      const std::string key = Fold(f.name);
      archives[key] = &f;
      const auto a = view.find(key);
      if (!f.whole) {
        Fail("local-archive-broken", f.name + ": " + f.reason);
      } else if (a == view.end() || !a->second.image) {
        Fail("local-archive-not-in-the-box", f.name);
      } else if (sent_.count(Pair{f.image, f.journal}) == 0) {
        Fail("local-archive-mixed", f.name + " is no upload's pair");
      } else if (f.image != *a->second.image || f.journal != a->second.journal) {
        Fail("local-archive-not-the-stores", f.name);
      }
    }
    // An archive said not to be written is not in the folder.
    for (const std::string& line : LinesStarting(w.run.err, "Skipped ")) {
      const std::string archive = WordAfter(line, ": its archive ");
      if (!archive.empty() && line.find(" was not written") != std::string::npos &&
          archives.count(Fold(archive)) != 0)
        Fail("not-written-line-untrue", line);
    }
    // Every member said to be copied is whole in the folder.
    for (const std::string& line : LinesStarting(w.run.out, "File ")) {
      const size_t end = line.find(" copied successfuly.");
      if (end == std::string::npos) continue;
      const std::string name = line.substr(5, end - 5);
      const std::string key = ArchiveKey(name);
      const auto a = archives.find(key);
      bool plain = false;
      for (const LocalFile* j : journals) plain = plain || j->name == name;
      if (!plain && (a == archives.end() || !a->second->whole)) Fail("copied-line-untrue", line);
    }
    const int code = w.run.code;
    const bool upset = step_->upset != Upset::kNone || w.pauseCanceled;
    if (code == 0) {
      for (const std::string& key : scope) {
        const auto a = view.find(key);
        if (a == view.end() || !a->second.image) {
          bool kind_journal = false;
          if (a != view.end())
            for (const auto& [name, sha] : a->second.journals)
              kind_journal = kind_journal || IsKindJournal(name);
          if (!whole_box || kind_journal)
            Fail("download-done-without-the-image", key + " is not whole in the box");
        } else if (!IsWhole(a->second, sent_)) {
          Fail("download-done-over-a-mix", key);
        } else if (RecordStandsFor(records, box, key)) {
          Fail("download-done-with-a-record", key);
        } else if (archives.count(key) == 0) {
          Fail("download-done-archive-not-written", key);
        }
      }
      for (const LocalFile* j : journals) {
        const auto a = view.find(ArchiveKey(j->name));
        if (a == view.end() || !HasStrayJournal(a->second))
          Fail("download-done-journal-as-a-plain-file", j->name);
      }
      return;
    }
    if (upset) return;
    bool box_has_files = false;
    for (const StoredFile& f : after_)
      box_has_files = box_has_files || (f.suffix != kStaging && Fold(f.suffix) == box);
    if (code == 15) {
      bool cause = false;
      for (const std::string& key : scope) {
        const auto a = view.find(key);
        if (a == view.end()) continue;
        const bool good = IsWhole(a->second, sent_) && !RecordStandsFor(records, box, key) &&
                          !HasStrayJournal(a->second);
        cause = cause || !good;
        if (whole_box && good && archives.count(key) == 0)
          Fail("refused-download-left-a-whole-archive-out", key);
      }
      if (!cause) Fail("download-refused-without-cause", "exit 15");
      return;
    }
    // Files left out, each named on a line: only journals of the other suffix
    // than their image's kind names (another writer's), and every archive
    // whole in the box written.
    if (code == 8 &&
        w.run.err.find("Some files of the box were not written.") != std::string::npos) {
      const std::vector<std::string> lines = LinesStarting(w.run.err, "Skipped ");
      bool strays_only = !lines.empty();
      for (const std::string& line : lines) {
        const std::string name = line.substr(8, line.find(": ") - 8);
        const auto a = view.find(ArchiveKey(name));
        strays_only = strays_only && a != view.end() && a->second.image &&
                      a->second.journals.count(name) != 0 &&
                      !EndsFolded(name, JournalSuffixOf(a->second.imageName));
      }
      if (!strays_only) return Fail("download-failed-unprovoked", "exit 8");
      for (const std::string& key : scope) {
        const auto a = view.find(key);
        if (a != view.end() && IsWhole(a->second, sent_) && !RecordStandsFor(records, box, key) &&
            archives.count(key) == 0)
          Fail("download-left-a-whole-archive-out", key);
      }
      return;
    }
    if (code == 8 && w.run.err.find(" is not in the storage") != std::string::npos) {
      if (box_has_files) Fail("box-said-missing", step_->box);
      return;
    }
    if (code == 8 && w.run.err.find("The box holds no file ") != std::string::npos) {
      bool missing = false;
      for (const std::string& name : step_->listed) {
        bool held = false;
        for (const StoredFile& f : after_)
          held =
              held || (f.suffix != kStaging && Fold(f.suffix) == box && Fold(f.name) == Fold(name));
        missing = missing || !held;
      }
      if (!missing) Fail("file-said-missing", "listed names are all in the box");
      return;
    }
    Fail("download-failed-unprovoked", "exit " + std::to_string(code));
  }

  const SequenceConfig config_;
  const fs::path work_, store_;
  Pair pairs_[3][kVersions];
  std::string journals_[3][kVersions];
  std::set<Pair> sent_;  // every pair an upload sent
  std::vector<StoredFile> before_, after_;
  const Step* step_ = nullptr;
  const Watched* run_ = nullptr;
  std::vector<std::string> log_;
  size_t failures_ = 0;
  int ran_ = 0;
  // How the steps ended ("upload/0", "download/15", "upload/killed"), so
  // that a sweep shows what its steps reached.
  std::map<std::string, int> outcomes_;
};

// Steps of each fixed seed. A step is a run of the program under the
// sanitizers and a simulator started for it, a second or two of processor
// time: the seeds' steps together stay within a minute or two on two
// processors. scripts/sweep-transfer runs more.
constexpr int kStepsPerSeed = 25;

class TransferSequenceTest : public ::testing::TestWithParam<uint64_t> {};

// A sequence of steps from a fixed seed, each judged by the store.
TEST_P(TransferSequenceTest, EveryStepIsJudgedByTheStore) {
  ASSERT_FALSE(SimTest::Pki().empty());
  const SequenceConfig config = SequenceConfig::For(GetParam(), kStepsPerSeed);
  TempDir tmp;
  Sequence sequence(config, tmp.path());
  ASSERT_TRUE(sequence.MakeBackups());
  sequence.Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, TransferSequenceTest, ::testing::Values(1, 2, 3, 4));

}  // namespace
