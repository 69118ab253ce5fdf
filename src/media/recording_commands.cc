// The command lines of the recording programs and what is read from their
// output.
#include "media/recording_commands.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "file/debug_log.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Unit of all sector arithmetic in ReadMedium: the position must be a multiple of it, and the
// length is rounded up to it.
constexpr uint64_t kSector = 2048;
// StartGrowisofsBurn appends ",tracksize=" and perhaps ",seek=" to this list, so it must stay one
// argument and not end in a comma.
constexpr const char* kForce = "-use-the-force-luke=4gms,appendable,noread,notray,spare,tty";

// The result borrows the characters of `argv`, which must outlive it unchanged. The closing null
// ends both the loop in CDRecord::Run and the vector for execv.
std::vector<const char*> ArgumentVector(const std::vector<std::string>& argv) {
  std::vector<const char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(a.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<o_file> OpenRecorderLog(const RecorderSetup& setup) {
  return setup.openLog ? setup.openLog() : Common::OpenDebugLog("cdrecord");
}

// The base is built before the members, so the log opener is taken from the parameter; the member
// `setup` does not exist yet at that point.
CDRWriter::CDRWriter(const MediaDeviceInfo& record, const RecorderSetup& recorderSetup)
    : CDRecord(OpenRecorderLog(recorderSetup)), device(record), setup(recorderSetup) {}

CDRWriter::~CDRWriter() = default;

// Execute and Start both reach the child through this virtual call. When it returns false they
// report that nothing was started.
bool CDRWriter::Run() {
  if (!DismountMedium()) return false;
  return CDRecord::Run();
}

bool CDRWriter::ExecuteCommand(const std::vector<std::string>& argv, bool& exitOk, uint32_t flags) {
  const std::vector<const char*> vector = ArgumentVector(argv);
  return Execute(vector.data(), exitOk, flags);
}

bool CDRWriter::StartCommand(const std::vector<std::string>& argv) {
  // The pointer array dies when this returns, while the child may still run. That works because
  // Start uses it only up to the fork, which gives the child its own copy.
  const std::vector<const char*> vector = ArgumentVector(argv);
  return Start(vector.data());
}

// With a device path of "-dev=/dev/sg1" and a lookup that answers "/dev/sr0", the result is
// "/dev/sr0=-". A path without the prefix is used as it stands.
std::string CDRWriter::GetGrowisofsDevice() const {
  std::string generic = device.devicePath;
  if (generic.compare(0, 5, "-dev=") == 0) generic.erase(0, 5);
  const std::string block = setup.blockDeviceOf ? setup.blockDeviceOf(generic) : generic;
  return block + "=-";
}

// True only means that the child runs. The caller then writes the image to InputDescriptor() and
// learns the outcome from Finish().
bool CDRWriter::StartBurn() {
  return StartCommand({setup.programs.cdrecord, device.devicePath, "driveropts=burnfree", "-v",
                       "-tao", "-multi", "-data", "-"});
}

bool CDRWriter::StartGrowisofsBurn(uint32_t seek, uint32_t trackSize, bool rewritable) {
  char track[32];
  std::snprintf(track, sizeof track, ",tracksize=%u", trackSize);
  std::string options = kForce + std::string(track);
  std::vector<std::string> argv = {setup.programs.growisofs};
  // Seek 1000 on a medium that is not rewritable gives "-C 16,1000 -M"; on a rewritable one it
  // gives "-Z" with ",seek=1000" in the options. Seek 0 gives a plain "-Z" for either.
  if (seek != 0 && !rewritable) {
    char start[32];
    std::snprintf(start, sizeof start, "16,%u", seek);
    argv.insert(argv.end(), {options, "-C", start, "-M", GetGrowisofsDevice()});
  } else {
    if (seek != 0) {
      char at[32];
      std::snprintf(at, sizeof at, ",seek=%u", seek);
      options += at;
    }
    argv.insert(argv.end(), {options, "-Z", GetGrowisofsDevice()});
  }
  return StartCommand(argv);
}

bool CDRWriter::ReadMultisessionInfo(uint32_t& lastStart, uint32_t& nextStart) {
  lastStart = nextStart = 0;
  bool exitOk = false;
  // The exit status is not consulted: a matching line in the output decides the result, even when
  // the program failed.
  if (!ExecuteCommand({setup.programs.cdrecord, device.devicePath, "-msinfo"}, exitOk, 0))
    return false;
  const MultisessionInfo info = ScanMultisessionInfo(Output());
  lastStart = info.lastStart;
  nextStart = info.nextStart;
  return info.found;
}

bool CDRWriter::BlankMedium() {
  bool exitOk = false;
  // No output line is scanned here, so the exit status is the only evidence of success.
  return ExecuteCommand({setup.programs.cdrecord, device.devicePath, "blank=fast"}, exitOk, 0) &&
         exitOk;
}

bool CDRWriter::ReadToc(uint32_t& lastTrackLba, uint32_t& leadOutLba) {
  lastTrackLba = leadOutLba = 0;
  bool exitOk = false;
  if (!ExecuteCommand({setup.programs.cdrecord, device.devicePath, "-toc"}, exitOk, 0))
    return false;
  const TableOfContents toc = ScanTableOfContents(Output());
  lastTrackLba = toc.lastTrackLba;
  leadOutLba = toc.leadOutLba;
  // A nonzero exit is forgiven once the lead-out was printed. On false, `lastTrackLba` may still
  // hold a track that was scanned.
  return exitOk || toc.leadOutSeen;
}

uint32_t CDRWriter::ReadAtip() {
  bool exitOk = false;
  if (!ExecuteCommand({setup.programs.cdrecord, device.devicePath, "-atip"}, exitOk, 0)) return 0;
  const AtipResult atip = ScanAtip(Output());
  // A failed run counts only if a deciding pattern was printed, so a returned 0 can mean failure
  // as well as a disc without capacity.
  if (!exitOk && !atip.decided) return 0;
  return atip.capacity;
}

bool CDRWriter::ProbeDvd(uint32_t& previousStart, uint32_t& lastRecorded, uint32_t& nextStart,
                         uint32_t& capacity, uint32_t& emulation, bool blank) {
  bool exitOk = false;
  if (!ExecuteCommand(
          {setup.programs.growisofs, kForce, "-dry-run", blank ? "-Z" : "-M", GetGrowisofsDevice()},
          exitOk, 0) ||
      !exitOk)
    return false;
  // Scanning into a local leaves the caller's five values untouched when the probe fails.
  DvdProbe probe;
  ScanDvdProbe(Output(), probe);
  previousStart = probe.previousStart;
  lastRecorded = probe.lastRecorded;
  nextStart = probe.nextStart;
  capacity = probe.capacity;
  emulation = probe.emulation;
  return true;
}

bool CDRWriter::EjectMedium() {
  if (!DismountMedium()) return false;
  bool exitOk = false;
  // The exit status is dropped: true means the program ran, not that it succeeded.
  return ExecuteCommand({setup.programs.cdrecord, device.devicePath, "-eject"}, exitOk, 0);
}

void CDRWriter::ReadMedium(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  // An error already in the slot blocks further reads, and `count` stays 0.
  if (InError()) return;
  if (readPosition % kSector != 0) {
    SetFileError(kFileNotSupported, OV_PLACE("Read"));
    return;
  }
  // readcd reads whole sectors; a length that ends inside a sector (the
  // directory records of a previous session) takes the part it asked for.
  const uint64_t n = (length + kSector - 1) / kSector;
  if (n == 0) return;
  const uint64_t first = readPosition / kSector;
  // Sector numbers beyond 32 bits cannot be named to readcd.
  if (first + n > 0xFFFFFFFFull) {
    SetFileError(kFileReadError, OV_PLACE("Read"));
    return;
  }
  // The end sector is exclusive. Position 4096 and length 3000 give n = 2 and "sectors=2-4"; 4096
  // bytes must arrive, of which 3000 are copied.
  char range[48];
  std::snprintf(range, sizeof range, "sectors=%u-%u", static_cast<unsigned>(first),
                static_cast<unsigned>(first + n));
  const size_t before = transcript.size();
  bool exitOk = false;
  const bool started = ExecuteCommand(
      {setup.programs.readcd, device.devicePath, "-s", range, "f=-"}, exitOk, kRunRawOutput);
  // Run first appends the command line, so the first newline after the old end marks where the
  // sector data begins.
  const size_t commandEnd = transcript.find('\n', before);
  const size_t outputStart = commandEnd == std::string::npos ? transcript.size() : commandEnd + 1;
  // Raw runs add no end marker, so the size must match exactly; a short or long output is an
  // error.
  if (started && exitOk && transcript.size() - outputStart == n * kSector) {
    std::memcpy(buffer, transcript.data() + outputStart, length);
    count = length;
    readPosition += length;
  } else {
    SetFileError(kFileReadError, OV_PLACE("Read"));
  }
  // The sector data is cut off before flushing, so that only the command line reaches the log.
  TruncateTranscript(outputStart);
  FlushLog();
}

}  // namespace backupmedia
