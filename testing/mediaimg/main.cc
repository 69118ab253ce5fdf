// ov_mediaimg: drives the image builders of the media library from the
// command line for tests and benchmarks.
//
//   ov_mediaimg build --out IMAGE DIR [--boot FILE] [--boot-patch] [--no-udf]
//                     [--disk FILE] [--fat-file DEST=FILE]... [--hybrid mbr|gpt] [--efi]
//                     [--previous IMAGE --start SECTOR]
//                     [--special DEST=FILE [--special-max BYTES]]
//   ov_mediaimg fat --out IMAGE [--floppy] [DEST=]FILE...
//   ov_mediaimg list IMAGE [--start SECTOR] [--no-udf]
//
// Prints key=value lines; exits 0 on success, 1 when the operation fails
// (error=0x... and message=...), 2 on a usage error.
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

int Usage() {
  std::fprintf(
      stderr,
      "usage: ov_mediaimg build --out IMAGE DIR [--boot FILE] [--boot-patch] [--no-udf]\n"
      "                         [--disk FILE] [--fat-file DEST=FILE]... [--hybrid mbr|gpt]\n"
      "                         [--efi]\n"
      "                         [--previous IMAGE --start SECTOR]\n"
      "       ov_mediaimg fat --out IMAGE [--floppy] [DEST=]FILE...\n"
      "       ov_mediaimg list IMAGE [--start SECTOR] [--no-udf]\n");
  return 2;
}

bool ParseSector(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int ParseBuild(int argc, char** argv) {
  MediaImg::BuildOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--out" && more) {
      o.out = argv[++i];
    } else if (a == "--boot" && more) {
      o.boot = argv[++i];
    } else if (a == "--boot-patch") {
      o.bootPatch = true;
    } else if (a == "--no-udf") {
      o.udf = false;
    } else if (a == "--disk" && more) {
      o.disk = argv[++i];
    } else if (a == "--fat-file" && more) {
      o.fatFiles.push_back(argv[++i]);
      if (o.fatFiles.back().find('=') == std::string::npos) return Usage();
    } else if (a == "--special" && more) {
      o.special = argv[++i];
      if (o.special.find('=') == std::string::npos) return Usage();
    } else if (a == "--special-max" && more) {
      char* end = nullptr;
      o.specialMax = std::strtoll(argv[++i], &end, 10);
      if (*end || o.specialMax <= 0) return Usage();
    } else if (a == "--efi") {
      o.efi = true;
    } else if (a == "--hybrid" && more) {
      o.hybrid = argv[++i];
      if (o.hybrid != "mbr" && o.hybrid != "gpt") return Usage();
    } else if (a == "--previous" && more) {
      o.previous = argv[++i];
    } else if (a == "--start" && more) {
      if (!ParseSector(argv[++i], &o.previousStart)) return Usage();
      o.hasStart = true;
    } else if (a.rfind("--", 0) == 0 || !o.dir.empty()) {
      return Usage();
    } else {
      o.dir = a;
    }
  }
  if (o.out.empty() || o.dir.empty() || (!o.previous.empty() && !o.hasStart)) return Usage();
  return MediaImg::Build(o);
}

int ParseFat(int argc, char** argv) {
  MediaImg::FatOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      o.out = argv[++i];
    } else if (a == "--floppy") {
      o.floppy = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      o.files.push_back(a);
    }
  }
  if (o.out.empty()) return Usage();
  return MediaImg::Fat(o);
}

int ParseList(int argc, char** argv) {
  MediaImg::ListOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--start" && i + 1 < argc) {
      if (!ParseSector(argv[++i], &o.start)) return Usage();
    } else if (a == "--no-udf") {
      o.udf = false;
    } else if (a.rfind("--", 0) == 0 || !o.image.empty()) {
      return Usage();
    } else {
      o.image = a;
    }
  }
  if (o.image.empty()) return Usage();
  return MediaImg::List(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "build") return ParseBuild(argc, argv);
  if (command == "fat") return ParseFat(argc, argv);
  if (command == "list") return ParseList(argc, argv);
  return Usage();
}
