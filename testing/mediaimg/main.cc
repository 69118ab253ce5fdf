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
// usage error, which names the argument.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A usage error: what was wrong, naming the argument, then the usage.
int Usage(const std::string& why) {
  std::fprintf(stderr, "ov_mediaimg: %s\n%s", why.c_str(), kUsage);
  return 2;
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

int ParseBuild(int argc, char** argv) {
  MediaImg::BuildOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (NeedsValue(a) && !more) {
      return Usage(a + " needs a value");
    } else if (a == "--out") {
      o.out = argv[++i];
    } else if (a == "--boot") {
      o.boot = argv[++i];
    } else if (a == "--boot-patch") {
      o.bootPatch = true;
    } else if (a == "--no-udf") {
      o.udf = false;
    } else if (a == "--disk") {
      o.disk = argv[++i];
    } else if (a == "--fat-file") {
      o.fatFiles.push_back(argv[++i]);
      if (o.fatFiles.back().find('=') == std::string::npos)
        return Usage("--fat-file wants DEST=FILE, not " + o.fatFiles.back());
    } else if (a == "--special") {
      o.special = argv[++i];
      if (o.special.find('=') == std::string::npos)
        return Usage("--special wants DEST=FILE, not " + o.special);
    } else if (a == "--special-max") {
      char* end = nullptr;
      const char* text = argv[++i];
      o.specialMax = std::strtoll(text, &end, 10);
      if (!*text || *end || o.specialMax <= 0)
        return Usage(std::string("--special-max wants a positive byte count, not ") + text);
    } else if (a == "--efi") {
      o.efi = true;
    } else if (a == "--hybrid") {
      o.hybrid = argv[++i];
      if (o.hybrid != "mbr" && o.hybrid != "gpt")
        return Usage("--hybrid wants mbr or gpt, not " + o.hybrid);
    } else if (a == "--previous") {
      o.previous = argv[++i];
    } else if (a == "--start") {
      if (!ParseSector(argv[++i], &o.previousStart))
        return Usage(std::string("--start wants a sector number, not ") + argv[i]);
      o.hasStart = true;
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
  return MediaImg::Build(o);
}

int ParseFat(int argc, char** argv) {
  MediaImg::FatOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 >= argc) {
      return Usage(a + " needs a value");
    } else if (a == "--out") {
      o.out = argv[++i];
    } else if (a == "--floppy") {
      o.floppy = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else {
      o.files.push_back(a);
    }
  }
  if (o.out.empty()) return Usage("--out missing");
  return MediaImg::Fat(o);
}

int ParseList(int argc, char** argv) {
  MediaImg::ListOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--start" && i + 1 >= argc) {
      return Usage(a + " needs a value");
    } else if (a == "--start") {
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

int main(int argc, char** argv) {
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
