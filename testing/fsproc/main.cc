// ov_fsproc: drives the file-system processors' request entry point over
// image files, one sub-command per operation, for tests, benchmarks and a
// person at a terminal. Output is key=value lines on standard output;
// progress goes to standard error. Exit 0 on success, 1 on a processor
// error (what a type does not offer among them) or a file the system
// refused, 2 on a usage error.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/signatures.h"
#include "fsproc/commands.h"
#include "fsproc/options.h"
#include "fsproc/results.h"
#include "fsproc/volume.h"
#include "key_value/escaped.h"
#include "staged_output/medium.h"
#include "staged_output/run_files.h"
#include "staged_output/staged_output.h"

namespace fsproc {
namespace {

const char kUsage[] =
    "usage: ov_fsproc COMMAND ARGS [OPTIONS]\n"
    "  detect IMAGE                      recognise the file system\n"
    "  check IMAGE [--quick] [--full] [--mode N]  read and check the metadata: the\n"
    "                                    whole check (--full, the same as --mode 0)\n"
    "                                    unless --quick asks for the layout read\n"
    "                                    (--mode 1)\n"
    "  bitmap IMAGE [--out FILE] [--mode N]  used-block bitmap\n"
    "  label IMAGE [NEW] [--dirty] [--mode N]  print or set the volume label;\n"
    "                                    --dirty marks the volume for checking\n"
    "                                    (ext, FAT and NTFS keep such a flag)\n"
    "  (--mode N: the check mode 0-3 of the metadata read before the command;\n"
    "   check reads with mode 0 unless told, bitmap reads what the file system\n"
    "   needs for it, label reads the layout (mode 1) to print a label and\n"
    "   nothing before it sets one)\n"
    "  format IMAGE --type NAME [--size BYTES] [--label TEXT] [--cluster BYTES]\n"
    "  copy SRC DST [--type NAME] [--size BYTES] [--dst-offset BYTES]\n"
    "               [--dst-sector-size N] [--cluster BYTES] [--minimize]\n"
    "               [--keep FILTER]       copy, resize or move (DST may be SRC: the\n"
    "                                    destination offset is then --offset unless\n"
    "                                    --dst-offset says otherwise); an existing\n"
    "                                    DST is written in place (a copy that fails\n"
    "                                    or is stopped after its first write leaves\n"
    "                                    it inconsistent), a new one is made whole\n"
    "                                    or not at all;\n"
    "                                    --keep copies only the files a listing's\n"
    "                                    --filter-out kept; --dst-sector-size is\n"
    "                                    as --sector-size for DST [SRC's]\n"
    "  list IMAGE [--select PATHS] [--out FILE] [--filter-out FILE]\n"
    "                                    one path= size= line per file; --select keeps\n"
    "                                    only the paths listed one a line (with all below\n"
    "                                    them), --out writes the filtered image's\n"
    "                                    used-block bitmap, --filter-out the kept files\n"
    "  hash IMAGE [--previous FILE] [--out FILE]  incremental hash: inode= md5= lines,\n"
    "                                    changed_inode= for each digest not in FILE\n"
    "  fixup IMAGE --keep FILTER         fix a volume after a restore; FILTER is the\n"
    "                                    --filter-out of a listing (empty: no filter)\n"
    "  replay IMAGE [--overlay]          replay the journal (commit unless --overlay):\n"
    "                                    journal=present|none (ext, ReiserFS), or\n"
    "                                    not-replayed for a type whose log it leaves\n"
    "                                    as it is (nothing is written)\n"
    "options for every command:\n"
    "  --offset BYTES                    volume start inside IMAGE (or SRC)\n"
    "  --length BYTES                    volume length inside IMAGE (or SRC) [to its end]\n"
    "  --sector-size 512|1024|2048|4096  sector size of IMAGE (or SRC) [512; a block\n"
    "                                    device: the kernel's, which it must match]\n"
    "fault injection (sectors of the disk written to or read from):\n"
    "  --fail-read-at SECTOR  --fail-write-at SECTOR  --short-write-at SECTOR\n"
    "  --cancel-after-writes N\n"
    "output: type=, result=0x..., message=, mode=,\n"
    "        verdict=clean|errors|unsupported|unrecognised (unsupported: a volume\n"
    "        the processor recognises but cannot handle, not damage; unrecognised:\n"
    "        no file system found, from every command but copy, with exit 1),\n"
    "        block_size=, used_blocks=, label=, path=... size=..., hashed= (the\n"
    "        digests a hash made), hint=, notes=0x... (check, where the processor\n"
    "        noted a state it takes: its warning bits, such as FAT's kFatWarn...);\n"
    "        progress and warnings on standard error\n"
    "        (copy: size= where the volume is placed, fs_size= the volume's own size);\n"
    "        a value keeps to its line: in names, labels and messages a backslash\n"
    "        is written \\\\, a line end \\n, a tab \\t, a carriage return \\r and\n"
    "        any other control character \\xHH (two upper-case hex digits)\n"
    "exit: 0 success; 1 processor error (among them what a type does not offer,\n"
    "      such as a format of xfs or --dirty on a type without the flag) or a\n"
    "      file the system refused (its path and the reason: a folder as --out);\n"
    "      2 usage error (a command line no volume or file can meet: nothing is\n"
    "      written)\n";

// The usage error of a --type no file system has, with the names there
// are; empty when the option is absent or known.
std::string UnknownType(const Options& o) {
  if (!o.Has("--type") || resizer::TypeFromName(o.Text("--type")) >= 0) return "";
  std::vector<std::string> names = {"raw", "fat12"};
  for (int32_t t = 1; t < resizer::kFsTypeCount; ++t)
    if (std::strcmp(resizer::TypeName(t), "unknown") != 0) names.push_back(resizer::TypeName(t));
  std::sort(names.begin(), names.end());
  std::string known;
  for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
  return "unknown --type " + o.Text("--type") + " (the types: " + known + ")";
}

// Refuses a command whose output shares bytes with a file it reads (the
// same file or device through any name or node, a loop device and its
// file, a disk and its partition, ...) or with another of its outputs: the
// output would destroy the input before or while it is read. A copy onto
// its own volume (the same file or device) is the move in place. Every
// volume written in place (a copy's existing destination, a format's
// existing image, a label set, a fix-up, a replay that commits) is
// refused while it, or anything over its bytes, is mounted. -1, or the
// exit code of the usage error.
int RefuseOutputsOnInputs(const Options& o, const std::string& command) {
  StagedOutput::RunFiles files;
  const std::string image = command == "copy" ? "SRC" : "IMAGE";
  if (!o.args.empty() && command != "format") files.Input(image, o.args[0]);
  for (const char* option : {"--select", "--keep", "--previous"})
    if (o.Has(option)) files.Input(option, o.Text(option));
  if (command == "copy" && o.args.size() >= 2) files.Output("DST", o.args[1], image, true);
  const bool writesImage = command == "fixup" || command == "format" ||
                           (command == "label" && (o.args.size() >= 2 || o.dirty)) ||
                           (command == "replay" && !o.overlay);
  if (writesImage && !o.args.empty()) files.Output("IMAGE", o.args[0], image, true);
  for (const char* option : {"--out", "--filter-out"})
    if (o.Has(option)) files.Output(option, o.Text(option));
  std::string held;
  std::string why = files.Refusal(&held);
  if (why.empty()) return -1;
  // A destination another holds is a file refused, named with its holder.
  if (!held.empty()) {
    SayResult(kFileLockFailed);
    std::printf("message=%s\n", KeyValue::Escaped(why).c_str());
    return kExitProcessor;
  }
  // The range a volume is read from does not narrow the comparison: the
  // file or device is what is compared, whole.
  if ((o.Has("--offset") || o.Has("--length")) && !o.args.empty() && command != "format" &&
      why.find(" " + image + " " + o.args[0] + " ") != std::string::npos)
    why += " (the whole of " + o.args[0] + " is compared, not only the range)";
  return Usage(why.c_str());
}

// An output file named by a folder is refused as the write would refuse
// it, but before any work is done for it; -1 when none is.
int RefuseFolderOutputs(const Options& o) {
  for (const char* option : {"--out", "--filter-out"}) {
    struct stat st {};
    if (!o.Has(option) || stat(o.Text(option).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    return FinishFile(kFileWriteError, o.Text(option), EISDIR);
  }
  return -1;
}

// The usage error of an option that `command` does not take (an output
// it would not write, a flag it would not honour, ignored without a word
// otherwise); empty when every option given is the command's.
std::string OptionNotTaken(const Options& o, const std::string& command) {
  // Every command reads its image at --offset/--length in sectors of
  // --sector-size (format places the volume it makes by --size instead of
  // --length) and takes the fault injection.
  static const std::map<std::string, std::vector<std::string>> kTaken = {
      {"detect", {}},
      {"check", {"--quick", "--full", "--mode"}},
      {"bitmap", {"--out", "--mode"}},
      {"label", {"--dirty", "--mode"}},
      {"format", {"--type", "--size", "--label", "--cluster"}},
      {"copy",
       {"--type", "--size", "--label", "--cluster", "--dst-offset", "--dst-sector-size",
        "--minimize", "--keep"}},
      {"list", {"--select", "--out", "--filter-out"}},
      {"hash", {"--previous", "--out"}},
      {"fixup", {"--keep"}},
      {"replay", {"--overlay"}}};
  std::vector<std::string> given;
  for (const auto& [name, value] : o.values) given.push_back(name);
  for (const auto& [name, set] : {std::pair{"--overlay", o.overlay}, std::pair{"--dirty", o.dirty},
                                  std::pair{"--full", o.full}, std::pair{"--minimize", o.minimize},
                                  std::pair{"--quick", o.quick}})
    if (set) given.push_back(name);
  const std::vector<std::string>& taken = kTaken.at(command);
  for (const std::string& name : given) {
    if (name == "--offset" || name == "--sector-size" || name == "--fail-read-at" ||
        name == "--fail-write-at" || name == "--short-write-at" ||
        name == "--cancel-after-writes" || (name == "--length" && command != "format") ||
        std::find(taken.begin(), taken.end(), name) != taken.end())
      continue;
    return command + " takes no " + name +
           (name == "--length" ? " (a new volume's size is --size)" : "");
  }
  return "";
}

// The usage error of a sector size, an offset or a volume size that no
// volume can have, before anything is opened or made; -1 when there is
// none. What an image or device in particular holds is judged once it is
// opened.
int RefuseSizes(const Options& o, const std::string& command) {
  for (const char* option : {"--sector-size", "--dst-sector-size"}) {
    uint64_t ss = 0;
    if (!o.Has(option)) continue;
    if (!NumberOption(o, option, 0, &ss)) return BadNumber(o);
    if (ss != 512 && ss != 1024 && ss != 2048 && ss != 4096)
      return Usage(
          ("sector size must be 512, 1024, 2048 or 4096, not " + std::to_string(ss)).c_str());
  }
  constexpr uint64_t kLargestFile = uint64_t{INT64_MAX};
  // Each offset and size alone: within the largest file, and whole sectors
  // of the size given for its image (any sector size is a multiple of
  // 512), so that no file is made for a request refused once it is open.
  // A copy's --size and --dst-offset are DST's, the rest the image read.
  for (const char* option : {"--offset", "--length", "--size", "--dst-offset"}) {
    uint64_t value = 0, ss = 512;
    if (!o.Has(option)) continue;
    const bool ofDestination = command == "copy" && (std::strcmp(option, "--size") == 0 ||
                                                     std::strcmp(option, "--dst-offset") == 0);
    if (!NumberOption(o, option, 0, &value) ||
        !NumberOption(o, ofDestination ? "--dst-sector-size" : "--sector-size", 512, &ss))
      return BadNumber(o);
    if (value > kLargestFile)
      return Usage((std::string(option) + " " + std::to_string(value) +
                    " is past the largest size a file may have (" + std::to_string(kLargestFile) +
                    " bytes)")
                       .c_str());
    if (value % ss != 0)
      return Usage((std::string(option) + " " + std::to_string(value) +
                    " is not a multiple of the sector size (" + std::to_string(ss) + ")")
                       .c_str());
  }
  // --size places a new volume (a copy's at --dst-offset where given),
  // --length the volume read.
  for (const char* option : {"--size", "--length"}) {
    uint64_t bytes = 0, offset = 0;
    if (!o.Has(option)) continue;
    const char* at =
        std::strcmp(option, "--size") == 0 && o.Has("--dst-offset") ? "--dst-offset" : "--offset";
    if (!NumberOption(o, option, 0, &bytes) || !NumberOption(o, at, 0, &offset))
      return BadNumber(o);
    // 0 would read as "not given" further on: the whole image, or nothing
    // to make a new one of.
    if (bytes == 0) return Usage((std::string(option) + " must be above 0").c_str());
    if (offset > kLargestFile - bytes)
      return Usage((std::string(option) + " " + std::to_string(bytes) + " at offset " +
                    std::to_string(offset) + " ends past the largest size a file may have (" +
                    std::to_string(kLargestFile) + " bytes)")
                       .c_str());
  }
  return -1;
}

// The run itself; main adds the check that its results were written.
int Main(int argc, char** argv) {
  StagedOutput::TakeOverEndings();
  if (argc < 2) return Usage("a command is needed");
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  Options options;
  if (const std::string why = ParseOptions(argc, argv, &options); !why.empty())
    return Usage(why.c_str());
  Context c{options, {}, {}};
  const std::string command = argv[1];
  // Each command with the most arguments it takes besides options.
  static const std::map<std::string, std::pair<int (*)(Context&), size_t>> kCommands = {
      {"detect", {CmdDetect, 1}}, {"check", {CmdCheck, 1}},   {"bitmap", {CmdBitmap, 1}},
      {"label", {CmdLabel, 2}},   {"format", {CmdFormat, 1}}, {"copy", {CmdCopy, 2}},
      {"list", {CmdList, 1}},     {"hash", {CmdHash, 1}},     {"fixup", {CmdFixup, 1}},
      {"replay", {CmdReplay, 1}}};
  auto it = kCommands.find(command);
  if (it == kCommands.end()) return Usage(("unknown command " + command).c_str());
  if (options.args.size() > it->second.second) {
    const std::string why = "unexpected argument " + options.args[it->second.second] + " (" +
                            command + " takes " + std::to_string(it->second.second) +
                            (it->second.second == 1 ? " argument)" : " arguments)");
    return Usage(why.c_str());
  }
  if (const std::string why = OptionNotTaken(options, command); !why.empty())
    return Usage(why.c_str());
  // An empty name is no file: the system's "No such file" would blame a
  // file that nobody named.
  for (size_t i = 0; i < options.args.size(); ++i) {
    if (!options.args[i].empty() || (command == "label" && i == 1)) continue;
    const char* what = command != "copy" ? "IMAGE" : i == 0 ? "SRC" : "DST";
    return Usage((std::string(what) + " wants a file name, not ''").c_str());
  }
  for (const char* option : {"--out", "--filter-out", "--select", "--keep", "--previous"})
    if (options.Has(option) && options.Text(option).empty())
      return Usage((std::string(option) + " wants a file name, not ''").c_str());
  // Before anything is opened or made: a new image's name is no reason to
  // give for a type that does not exist.
  if (const std::string why = UnknownType(options); !why.empty()) return Usage(why.c_str());
  if (int rc = RefuseSizes(options, command); rc >= 0) return rc;
  if (int rc = RefuseFolderOutputs(options); rc >= 0) return rc;
  if (int rc = RefuseOutputsOnInputs(options, command); rc >= 0) return rc;
  return it->second.first(c);
}

}  // namespace
}  // namespace fsproc

int main(int argc, char** argv) {
  return StagedOutput::EndRun(fsproc::Main(argc, argv));
}
