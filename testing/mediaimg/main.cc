// ov_mediaimg: drives the image builders of the media library from the
// command line for tests and benchmarks.
//
//   ov_mediaimg build --out IMAGE DIR [--boot FILE] [--boot-patch] [--no-udf]
//                     [--disk FILE] [--fat-file DEST=FILE]... [--hybrid mbr|gpt] [--efi]
//                     [--previous IMAGE --start SECTOR]
//                     [--special DEST=FILE [--special-max BYTES]]
//   ov_mediaimg fat --out IMAGE [--floppy] [DEST=]FILE...
//   ov_mediaimg list IMAGE [--start SECTOR] [--no-udf]
//   ov_mediaimg --help
//
// Prints key=value lines, their values escaped to keep to one line (see the
// usage); exits 0 on success (and for --help, which prints
// the usage on standard output), 1 when the operation fails (error=0x...,
// message=..., and the path and the system's reason where there are), 2 on a
// usage error, which names the argument (an option given twice, a DEST=FILE
// missing a part) and points to --help.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "file/posix_dir.h"
#include "mediaimg/commands.h"

namespace {

const char kUsage[] =
    "usage: ov_mediaimg build --out IMAGE DIR [--boot FILE] [--boot-patch] [--no-udf]\n"
    "                         [--disk FILE] [--fat-file DEST=FILE]... [--hybrid mbr|gpt]\n"
    "                         [--efi]\n"
    "                         [--previous IMAGE --start SECTOR]\n"
    "                         [--special DEST=FILE [--special-max BYTES]]\n"
    "       ov_mediaimg fat --out IMAGE [--floppy] [DEST=]FILE...\n"
    "       ov_mediaimg list IMAGE [--start SECTOR] [--no-udf]\n"
    "       ov_mediaimg --help\n"
    "prints key=value lines; exit 0 success, 1 failure, 2 usage error; a value keeps\n"
    "to its line: in names, paths and messages a backslash is written \\\\, a line\n"
    "end \\n, a tab \\t, a carriage return \\r and any other control character\n"
    "\\xHH (two upper-case hex digits)\n";

// A usage error: what was wrong, naming the argument, and where the usage
// is (not the usage itself, which would bury the reason).
int Usage(const std::string& why) {
  return MediaImg::UsageError(why);
}

// Whether `spec` is DEST=FILE with both parts.
bool BothParts(const std::string& spec) {
  const size_t eq = spec.find('=');
  return eq != std::string::npos && eq != 0 && eq + 1 != spec.size();
}

// Records that option `name` was given `value`; the usage error of an
// option of one value given twice (the second would silently replace the
// first), or empty.
std::string Once(std::map<std::string, std::string>* given, const std::string& name,
                 const std::string& value) {
  const auto [at, first] = given->emplace(name, value);
  return first ? "" : name + " is given twice ('" + at->second + "', then '" + value + "')";
}

bool ParseSector(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The options of build that take a value.
bool NeedsValue(const std::string& a) {
  for (const char* o : {"--out", "--boot", "--disk", "--fat-file", "--special", "--special-max",
                        "--hybrid", "--previous", "--start"})
    if (a == o) return true;
  return false;
}

// Takes the value of build's option `a` into `o`; the usage error, or empty.
std::string TakeBuildValue(const std::string& a, const std::string& value,
                           MediaImg::BuildOptions* o) {
  if (a == "--out") {
    o->out = value;
  } else if (a == "--boot") {
    o->boot = value;
  } else if (a == "--disk") {
    o->disk = value;
  } else if (a == "--previous") {
    o->previous = value;
  } else if (a == "--fat-file") {
    if (!BothParts(value)) return "--fat-file wants DEST=FILE, not " + value;
    o->fatFiles.push_back(value);
  } else if (a == "--special") {
    if (!BothParts(value)) return "--special wants DEST=FILE, not " + value;
    o->special = value;
  } else if (a == "--special-max") {
    char* end = nullptr;
    errno = 0;
    o->specialMax = std::strtoll(value.c_str(), &end, 10);
    // Past the largest count strtoll saturates: taken as that, it would
    // be a room no file has.
    if (value.empty() || *end || errno == ERANGE || o->specialMax <= 0)
      return "--special-max wants a positive byte count, not " + value;
  } else if (a == "--hybrid") {
    if (value != "mbr" && value != "gpt") return "--hybrid wants mbr or gpt, not " + value;
    o->hybrid = value;
  } else if (a == "--start") {
    if (!ParseSector(value.c_str(), &o->previousStart))
      return "--start wants a sector number, not " + value;
    o->hasStart = true;
  }
  return "";
}

int ParseBuild(int argc, char** argv) {
  MediaImg::BuildOptions o;
  std::map<std::string, std::string> given;  // the options of one value met so far
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (NeedsValue(a)) {
      if (i + 1 >= argc) return Usage(a + " needs a value");
      const std::string value = argv[++i];
      // --fat-file is the one that may be given more than once.
      std::string why = a == "--fat-file" ? "" : Once(&given, a, value);
      if (why.empty()) why = TakeBuildValue(a, value, &o);
      if (!why.empty()) return Usage(why);
    } else if (a == "--boot-patch") {
      o.bootPatch = true;
    } else if (a == "--no-udf") {
      o.udf = false;
    } else if (a == "--efi") {
      o.efi = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else if (!o.dir.empty()) {
      return Usage("one DIR only: " + o.dir + " and " + a);
    } else {
      o.dir = a;
    }
  }
  if (o.out.empty()) return Usage("--out missing");
  if (o.dir.empty()) return Usage("DIR missing");
  if (!o.previous.empty() && !o.hasStart) return Usage("--previous needs --start");
  // A session start means nothing without the image it follows.
  if (o.previous.empty() && o.hasStart) return Usage("--start needs --previous");
  // Options that qualify another one mean nothing alone; taken silently,
  // the image would lack what they asked for.
  if (o.specialMax != 0 && o.special.empty()) return Usage("--special-max needs --special");
  if (o.bootPatch && o.boot.empty()) return Usage("--boot-patch needs --boot");
  if (o.efi && o.disk.empty() && o.fatFiles.empty())
    return Usage("--efi needs --disk or --fat-file");
  return MediaImg::Build(o);
}

int ParseFat(int argc, char** argv) {
  MediaImg::FatOptions o;
  std::map<std::string, std::string> given;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 >= argc) {
      return Usage(a + " needs a value");
    } else if (a == "--out") {
      o.out = argv[++i];
      if (const std::string why = Once(&given, a, o.out); !why.empty()) return Usage(why);
    } else if (a == "--floppy") {
      o.floppy = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else if (a.find('=') != std::string::npos && !BothParts(a)) {
      return Usage("a file is [DEST=]FILE, not " + a);
    } else {
      o.files.push_back(a);
    }
  }
  if (o.out.empty()) return Usage("--out missing");
  return MediaImg::Fat(o);
}

int ParseList(int argc, char** argv) {
  MediaImg::ListOptions o;
  std::map<std::string, std::string> given;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--start" && i + 1 >= argc) {
      return Usage(a + " needs a value");
    } else if (a == "--start") {
      if (const std::string why = Once(&given, a, argv[i + 1]); !why.empty()) return Usage(why);
      if (!ParseSector(argv[++i], &o.start))
        return Usage(std::string("--start wants a sector number, not ") + argv[i]);
    } else if (a == "--no-udf") {
      o.udf = false;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else if (!o.image.empty()) {
      return Usage("one IMAGE only: " + o.image + " and " + a);
    } else {
      o.image = a;
    }
  }
  if (o.image.empty()) return Usage("IMAGE missing");
  return MediaImg::List(o);
}

}  // namespace

// The run itself; main adds the check that its results were written.
static int Main(int argc, char** argv) {
  StagedOutput::TakeOverEndings();
  if (argc < 2) return Usage("a command is needed");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const std::string command = argv[1];
  if (command == "build") return ParseBuild(argc, argv);
  if (command == "fat") return ParseFat(argc, argv);
  if (command == "list") return ParseList(argc, argv);
  return Usage("unknown command " + command);
}

int main(int argc, char** argv) {
  return StagedOutput::EndRun(Main(argc, argv));
}
