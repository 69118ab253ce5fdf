// ov_fake_recorder: a stand-in for cdrecord, readcd and growisofs over a disc
// image, for tests and benchmarks. It is run through a link named after the
// program it plays, placed in a drive directory that also holds
//   state     the disc and drive, "key=value" lines (below)
//   disc.img  the disc's bytes, sector n at byte n * 2048
//   calls     every command line run, one per line (appended)
// and prints the lines the recorder's output scanners expect.
//
// State keys: media (none, cd, dvd, dvdrw rewritable, dvdplus pseudo
// overwrite), capacity (sectors), sessions
// ("start+length" separated by ','), writes (1: -prcap says the drive
// writes), vendor, product, revision, fail (names of commands that fail:
// atip, toc, msinfo, burn, read, probe), burnfree (off: BURN-Free stays off
// and the fifo reports 10 %).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each run logs its command line, loads the state file into a Drive, and hands it to the function
// chosen by the link's name, whose result becomes the exit status. A recording goes through
// Record, which fills the image from standard input, and then Finish, which decides whether the
// session counts and saves it. The order matters: the start sector is worked out from the session
// list before Record runs, and the list grows only after the data is in place. Queries and reads
// change neither the state nor the image. Nothing stays in memory between runs, so a later command
// sees only what Save wrote.
constexpr uint64_t kSector = 2048;

// Both values count sectors, not bytes; the session covers start up to, but not including, start +
// length.
struct Session {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct Drive {
  std::string dir;
  // Keys the program does not use are kept too, and Save writes them back.
  std::map<std::string, std::string> keys;
  // Parsed from keys["sessions"], whose text goes stale once this list changes, until Save
  // rebuilds it.
  std::vector<Session> sessions;

  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = keys.find(key);
    return it == keys.end() ? fallback : it->second;
  }
  // A missing key or one without leading digits gives 0.
  uint64_t Number(const std::string& key) const {
    return std::strtoull(Get(key, "0").c_str(), nullptr, 10);
  }
  bool Fails(const std::string& what) const {
    // Commas around both the list and the name make only whole names match: "atip,toc" becomes
    // ",atip,toc,", which holds ",toc," but not ",to,".
    std::string list = "," + Get("fail") + ",";
    return list.find("," + what + ",") != std::string::npos;
  }
  uint64_t NextWritable() const {
    // Relies on the list being in disc order, as only the last entry is looked at: "0+100,200+50"
    // gives 250.
    return sessions.empty() ? 0 : sessions.back().start + sessions.back().length;
  }
  std::string Disc() const { return dir + "/disc.img"; }
};

Drive Load(const std::string& dir) {
  Drive d;
  d.dir = dir;
  std::ifstream in(dir + "/state");
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first '=', so a value may itself contain one. Lines without '=' are
    // dropped and vanish at the next Save; of a repeated key the last value wins.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) d.keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::stringstream list(d.Get("sessions"));
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t plus = item.find('+');
    if (plus == std::string::npos) continue;
    // strtoull stops at the '+', so the whole item serves for the start: "200+50" gives start 200
    // and length 50.
    d.sessions.push_back({std::strtoull(item.c_str(), nullptr, 10),
                          std::strtoull(item.c_str() + plus + 1, nullptr, 10)});
  }
  return d;
}

void Save(Drive& d) {
  std::string list;
  for (const Session& s : d.sessions)
    list += (list.empty() ? "" : ",") + std::to_string(s.start) + "+" + std::to_string(s.length);
  d.keys["sessions"] = list;
  const std::string tmp = d.dir + "/state.new";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the new file in
    // the old one's place.
    std::ofstream out(tmp);
    for (const auto& [k, v] : d.keys) out << k << "=" << v << "\n";
  }
  std::rename(tmp.c_str(), (d.dir + "/state").c_str());
}

void LogCall(const std::string& dir, int argc, char** argv) {
  std::ofstream out(dir + "/calls", std::ios::app);
  for (int i = 0; i < argc; ++i) out << (i ? " " : "") << argv[i];
  out << "\n";
}

// Copies the standard input to the disc from sector `start`; the number of
// bytes read. `progress` prints cdrecord's progress lines.
uint64_t Record(const Drive& d, uint64_t start, bool progress, bool burnFree) {
  const int fd = open(d.Disc().c_str(), O_WRONLY | O_CREAT, 0600);
  // The image spans the whole disc (sparse), as a reader of the disc sees it.
  struct stat st;
  // A file shorter than the capacity is extended, and the added part reads as zeros; a longer one
  // is never cut.
  const off_t whole = static_cast<off_t>(d.Number("capacity") * kSector);
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size < whole) (void)!ftruncate(fd, whole);
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  uint64_t reported = 0;
  for (;;) {
    // A pipe may deliver less than the buffer holds, even part of a sector, so positions below are
    // counted in bytes from `total`.
    const ssize_t n = read(0, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (fd >= 0 && pwrite(fd, buffer.data(), static_cast<size_t>(n),
                          static_cast<off_t>(start * kSector + total)) != n) {
      std::fprintf(stderr, "write to disc failed\n");
      // Leaves without reaching Finish, so the state file gains no session though part of the data
      // may be in the image.
      std::exit(255);
    }
    total += static_cast<uint64_t>(n);
    // Reports once at least 4 MiB have come in since the last report; with full 1 MiB reads that
    // is at 4, 8, 12 and so on.
    if (progress && total - reported >= (4u << 20)) {
      reported = total;
      std::printf("Track 01: %4llu MB written (fifo %3d%%) [buf 100%%]  16.0x.\r",
                  static_cast<unsigned long long>(total >> 20), burnFree ? 100 : 10);
      // The line ends in '\r', not a newline, so without the flush a reader on a pipe would get
      // the progress late and in lumps.
      std::fflush(stdout);
    }
  }
  if (fd >= 0) close(fd);
  return total;
}

// Records a session of `bytes` at `start`, or fails as asked.
int Finish(Drive& d, uint64_t start, uint64_t bytes, uint64_t limit) {
  // Asked for only after Record has run, so a failing burn still consumes its input and changes
  // the image, but leaves the session list alone.
  if (d.Fails("burn")) {
    std::printf(
        "\nfixating: Input/output error. close track/session: scsi sendcmd: retryable error\n");
    return 255;
  }
  // Only whole sectors are accepted, and a session may end exactly at the limit: 204800 bytes at
  // sector 900 are 100 sectors and fit a limit of 1000, while one sector more does not.
  if (bytes % kSector != 0 || bytes == 0 || start + bytes / kSector > limit) {
    std::printf("\nWrite of %llu bytes at sector %llu does not fit the medium\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(start));
    return 255;
  }
  d.sessions.push_back({start, bytes / kSector});
  Save(d);
  return 0;
}

// The tests below run in order and the first option found decides, so "blank=fast" together with
// "-eject" only blanks. A command line that matches none returns 2, unlike the 255 of a failed
// command.
int Cdrecord(Drive& d, const std::vector<std::string>& args) {
  auto has = [&](const char* a) {
    for (const std::string& s : args)
      if (s == a) return true;
    return false;
  };
  const std::string media = d.Get("media", "none");
  const uint64_t capacity = d.Number("capacity");
  if (has("-prcap")) {
    std::printf("Drive capabilities, per MMC-3 page 2A:\n\n  Does read CD-R media\n");
    std::printf(d.Get("writes") == "1" ? "  Does write CD-R media\n"
                                       : "  Does not write CD-R media\n");
    // The format pads and cuts to a fixed width: "FAKE" prints as 'FAKE    '.
    std::printf("Vendor_info    : '%-8.8s'\n", d.Get("vendor", "FAKE").c_str());
    std::printf("Identifikation : '%-16.16s'\n", d.Get("product", "RECORDER").c_str());
    std::printf("Revision       : '%-4.4s'\n", d.Get("revision", "1.0").c_str());
    std::printf("Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
    return 0;
  }
  if (has("-atip")) {
    if (d.Fails("atip")) return 255;
    if (media == "none") {
      std::printf("No disk / Wrong disk!\n");
      return 255;
    }
    if (media != "cd") {
      std::printf("Found DVD-R media.\n");
      return 0;
    }
    std::printf("ATIP info from disk:\n  Indicated writing power: 5\n");
    std::printf("  ATIP start of lead in:  -11634 (97:26/66)\n");
    // The printed address lies 152 sectors past the capacity, so 1000 shows as 1152; the time in
    // brackets is fixed text and does not follow it.
    std::printf("  ATIP start of lead out: %llu (79:59/74)\n",
                static_cast<unsigned long long>(capacity + 152));
    return 0;
  }
  if (has("-toc")) {
    if (d.Fails("toc") || media != "cd") {
      std::printf("cdrecord: Input/output error. read toc: scsi sendcmd: no error\n");
      return 255;
    }
    // A blank disc is a success with no output, which sets it apart from the failure above.
    if (d.sessions.empty()) return 0;
    std::printf("first: 1 last %zu\n", d.sessions.size());
    for (size_t i = 0; i < d.sessions.size(); ++i)
      std::printf("track:  %2zu lba: %9llu (%9llu) 00:02:00 adr: 1 control: 4 mode: 1\n", i + 1,
                  static_cast<unsigned long long>(d.sessions[i].start),
                  static_cast<unsigned long long>(d.sessions[i].start * 4));
    // The lead-out stands at the next writable sector: sessions 0+100 and 200+50 give 250, with
    // 1000 (four times that) in brackets.
    std::printf("track:lout lba: %9llu (%9llu) 00:02:00 adr: 1 control: 4 mode: -1\n",
                static_cast<unsigned long long>(d.NextWritable()),
                static_cast<unsigned long long>(d.NextWritable() * 4));
    return 0;
  }
  if (has("-msinfo")) {
    if (d.Fails("msinfo") || d.sessions.empty()) {
      std::printf("cdrecord: Cannot read session offset\n");
      return 255;
    }
    // Prints the last session's start and the next writable sector: "200,250" for sessions 0+100
    // and 200+50.
    std::printf("%llu,%llu\n", static_cast<unsigned long long>(d.sessions.back().start),
                static_cast<unsigned long long>(d.NextWritable()));
    return 0;
  }
  if (has("blank=fast")) {
    d.sessions.clear();
    Save(d);
    // Drops the old data; the next Record extends the file again, so sectors not rewritten read as
    // zeros.
    truncate(d.Disc().c_str(), 0);
    return 0;
  }
  if (has("-eject")) return 0;
  if (has("-tao") && has("-multi") && has("-")) {
    if (media != "cd") {
      std::printf("No disk / Wrong disk!\n");
      return 255;
    }
    const bool burnFree = d.Get("burnfree") != "off";
    std::printf(burnFree ? "Turning BURN-Free on\n" : "BURN-Free is OFF.\n");
    // Record may wait long for input, so the BURN-Free line is sent out first.
    std::fflush(stdout);
    const uint64_t start = d.NextWritable();
    const uint64_t bytes = Record(d, start, true, burnFree);
    // Printed before Finish judges the size, so this line alone does not mean the session was
    // recorded.
    std::printf("\nTrack 01: Total bytes read/written: %llu/%llu (%llu sectors).\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(bytes / kSector));
    return Finish(d, start, bytes, capacity);
  }
  std::printf("cdrecord: unexpected command line\n");
  return 2;
}

int Readcd(Drive& d, const std::vector<std::string>& args) {
  unsigned long long first = 0, end = 0;
  bool range = false;
  for (const std::string& a : args)
    if (std::sscanf(a.c_str(), "sectors=%llu-%llu", &first, &end) == 2) range = true;
  // The end is exclusive, so it may equal the capacity: sectors=16-32 gives the 16 sectors 16 to
  // 31, and equal bounds give no output and success.
  if (!range || end < first || end > d.Number("capacity") || d.Fails("read")) {
    std::fprintf(stderr, "readcd: Input/output error.\n");
    return 255;
  }
  const int fd = open(d.Disc().c_str(), O_RDONLY);
  std::vector<char> sector(kSector);
  for (unsigned long long s = first; s < end; ++s) {
    // Clearing each time makes a sector beyond the image's end, or of an image that cannot be
    // opened, come out as zeros and not as the previous sector's data.
    std::fill(sector.begin(), sector.end(), 0);
    if (fd >= 0) (void)!pread(fd, sector.data(), kSector, static_cast<off_t>(s * kSector));
    if (fwrite(sector.data(), 1, kSector, stdout) != kSector) return 255;
  }
  if (fd >= 0) close(fd);
  return 0;
}

// A rewritable DVD has one growing volume: after a session written at
// `start`, its volume descriptors are copied to sectors 16 to 31 with the
// volume's size set to the end of that session, as growisofs does.
void MirrorDescriptors(const Drive& d, uint64_t start, uint64_t length) {
  const int fd = open(d.Disc().c_str(), O_RDWR);
  if (fd < 0) return;
  std::vector<unsigned char> area(16 * kSector);
  if (pread(fd, area.data(), area.size(), static_cast<off_t>((start + 16) * kSector)) ==
      static_cast<ssize_t>(area.size())) {
    // The size is stored twice, low byte first at 80 to 83 and high byte first at 84 to 87. Start
    // 1000 and length 500 give 1500, or 0x5DC: DC 05 00 00, then 00 00 05 DC. Only the first of
    // the 16 copied sectors is changed.
    const uint32_t size = static_cast<uint32_t>(start + length);
    for (int i = 0; i < 4; ++i) {
      area[80 + i] = static_cast<unsigned char>(size >> (8 * i));
      area[87 - i] = static_cast<unsigned char>(size >> (8 * i));
    }
    (void)!pwrite(fd, area.data(), area.size(), static_cast<off_t>(16 * kSector));
  }
  close(fd);
}

int Growisofs(Drive& d, const std::vector<std::string>& args) {
  const std::string media = d.Get("media", "none");
  if (media != "dvd" && media != "dvdrw" && media != "dvdplus") {
    std::printf(":-( no DVD media mounted, exiting...\n");
    return 255;
  }
  bool dryRun = false, append = false;
  unsigned long long trackSize = 0, seek = 0, start16 = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-dry-run") dryRun = true;
    if (a == "-M") append = true;
    // The value is the next argument: "-C 16,1500" sets start16 to 1500.
    if (a == "-C" && i + 1 < args.size()) std::sscanf(args[i + 1].c_str(), "16,%llu", &start16);
    const size_t t = a.find(",tracksize=");
    // 11 is the length of ",tracksize="; the number ends at the next comma, so ",seek=" may follow
    // in the same argument.
    if (t != std::string::npos) trackSize = std::strtoull(a.c_str() + t + 11, nullptr, 10);
    const size_t s = a.find(",seek=");
    if (s != std::string::npos) seek = std::strtoull(a.c_str() + s + 6, nullptr, 10);
  }
  // Returns before any input is read or state changed.
  if (dryRun) {
    if (d.Fails("probe")) return 255;
    if (media == "dvdrw") std::printf("Emulating multiple sessions on rewritable media\n");
    if (media == "dvdplus") std::printf("Emulating multiple sessions on pseudo overwrite media\n");
    const uint64_t previous = d.sessions.empty() ? 0 : d.sessions.back().start;
    std::printf("Previous session start: %llu\n", static_cast<unsigned long long>(previous));
    std::printf("Next session start: %llu\n", static_cast<unsigned long long>(d.NextWritable()));
    // With no session the next writable address is 0, and subtracting 1 would wrap around to a
    // huge number.
    if (!d.sessions.empty())
      std::printf("Last recorded address: %llu\n",
                  static_cast<unsigned long long>(d.NextWritable() - 1));
    std::printf("Total disc capacity: %llu\n",
                static_cast<unsigned long long>(d.Number("capacity")));
    return 0;
  }
  const uint64_t start = append ? start16 : seek;
  // Cleared in memory only; the state file keeps the old sessions unless Finish succeeds and
  // saves.
  if (media == "dvdrw" && !append && seek == 0) d.sessions.clear();  // -Z rewrites the disc
  // Checked before Record, so a wrong append address leaves the image untouched.
  if (append && start != d.NextWritable()) {
    std::printf(":-( session start %llu is not the next writable address\n", start16);
    return 255;
  }
  const uint64_t bytes = Record(d, start, false, true);
  // The track size is in sectors and is an upper bound: tracksize=100 allows 204800 bytes. Zero or
  // absent means no bound. The data is already in the image here, but no session is recorded.
  if (trackSize != 0 && bytes > trackSize * kSector) {
    std::printf(":-( %llu bytes exceed the track size\n", static_cast<unsigned long long>(bytes));
    return 255;
  }
  const int status = Finish(d, start, bytes, d.Number("capacity"));
  // A session at sector 0 already has its descriptors at sector 16, so there is nothing to copy.
  if (status == 0 && media == "dvdrw" && start != 0) MirrorDescriptors(d, start, bytes / kSector);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const size_t slash = self.rfind('/');
  // "/t/drive/readcd" gives the directory "/t/drive" and the name "readcd"; without a slash the
  // current directory is used.
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string name = self.substr(slash == std::string::npos ? 0 : slash + 1);
  // Logged before the state is loaded or the name checked, so commands that fail are recorded as
  // well.
  LogCall(dir, argc, argv);
  Drive d = Load(dir);
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = 2;
  if (name == "cdrecord")
    status = Cdrecord(d, args);
  else if (name == "readcd")
    status = Readcd(d, args);
  else if (name == "growisofs")
    status = Growisofs(d, args);
  else
    std::fprintf(stderr,
                 "ov_fake_recorder: run it through a link named cdrecord, readcd or growisofs\n");
  std::fflush(stdout);
  return status;
}
