// The commands that walk a volume's files: list and hash.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fsproc/commands.h"
#include "fsproc/results.h"
#include "fsproc/volume.h"
#include "key_value/escaped.h"

namespace fsproc {

using KeyValue::Escaped;

namespace {

// Prints one line per listed entry; without a selection everything is kept,
// with one only the selected paths (and their directories on the way).
class PrintingSink : public resizer::FileFilterCallback {
 public:
  // Paths are compared byte for byte with the path OnFile builds, before Escaped is applied for
  // printing.
  std::vector<std::string> selected;
  bool selecting = false;

  // The return value steers the walk: take the entry and go on into it, take its whole tree, only
  // pass through, or leave it out. The line is printed before the selection is tested, so an entry
  // left out is still listed.
  int32_t OnFile(BackupFileInfo& entry) override {
    std::string name, path;
    if (const char16_t* n = entry.GetName()) Common::WideToUtf8(name, n);
    const auto* full = static_cast<const char16_t*>(entry.GetNameData());
    if (full != nullptr) Common::WideToUtf8(path, full);
    if (path.empty()) path = name;
    std::printf("path=%s size=%" PRIu64 " id=%" PRIu64 " mode=%o uid=%d gid=%d links=%u\n",
                Escaped(path).c_str(), entry.Size(), entry.GetFileId(),
                static_cast<unsigned>(entry.GetUnixPermissions()), entry.GetUnixUser(),
                entry.GetUnixGroup(), entry.GetLinkCount());
    if (!selecting) return resizer::IncludeAndEnter;
    for (const std::string& s : selected) {
      if (s == path) return resizer::IncludeTree;
      // The slash test keeps a shared prefix from passing as a parent: for the selected "a/bc",
      // the path "a" is entered on the way, while "a/b" is not.
      if (s.size() > path.size() && s.compare(0, path.size(), path) == 0 && s[path.size()] == '/')
        return resizer::EnterOnly;
    }
    return resizer::Exclude;
  }
};

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDigits[bytes[i] >> 4], out += kDigits[bytes[i] & 15];
  return out;
}

// Reads "inode=N md5=HEX" lines into the hashed-inode bitmap (bit N-1) and
// the digests in inode order; false on a malformed file.
bool ReadDigests(const std::string& text, resizer::Bitmap* hashed, std::vector<uint8_t>* digests) {
  // The ordered map lets the input lines come in any order while the digests come out by inode; a
  // repeated inode keeps its last line.
  std::map<uint64_t, std::string> byInode;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    uint64_t inode = 0;
    const size_t md5 = line.find(" md5=");
    // 37 is the 5 characters of " md5=" plus 32 digits. In "inode=12 md5=..." the mark is found at
    // 8, so the line must be 45 long and the number is the 2 characters from 6. An empty line
    // fails the file too, and inode 0 is refused because bit N-1 would not exist for it.
    if (line.rfind("inode=", 0) != 0 || md5 == std::string::npos || line.size() != md5 + 37 ||
        !ParseNumber(line.substr(6, md5 - 6), &inode) || inode == 0)
      return false;
    byInode[inode] = line.substr(md5 + 5);
  }
  // The last key is the highest inode, so the bitmap is just long enough for its bit.
  hashed->Init(byInode.empty() ? 0 : byInode.rbegin()->first);
  for (const auto& [inode, hex] : byInode) {
    hashed->Set(inode - 1, true);
    for (size_t i = 0; i < 32; i += 2) {
      const std::string pair = hex.substr(i, 2);
      char* stop = nullptr;
      const unsigned long v = std::strtoul(pair.c_str(), &stop, 16);
      // Both characters must be consumed: "4g" stops after one and fails the file.
      if (stop != pair.c_str() + 2) return false;
      digests->push_back(static_cast<uint8_t>(v));
    }
  }
  return true;
}

}  // namespace

int CmdList(Context& c) {
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  PrintingSink sink;
  if (c.o.Has("--select")) {
    std::string text;
    if (int e = ReadFile(c.o.Text("--select"), &text))
      return FinishFile(kFileReadError, c.o.Text("--select"), e);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // Blank lines are skipped, and a last line without a newline still counts.
      if (end > at) sink.selected.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // Set even when the file held no path: an empty selection keeps nothing, unlike no --select at
    // all.
    sink.selecting = true;
  }
  resizer::ExecuteRequest request;
  request.listingSink = &sink;
  resizer::Bitmap used, filter;
  uint32_t flags = resizer::kListFiles;
  // A filtered image needs the hash walk, which thins the used-block bitmap
  // to the kept files.
  if (sink.selecting || c.o.Has("--out") || c.o.Has("--filter-out")) {
    flags |= resizer::kIncrementalHash | resizer::kGetUsedBitmap;
    request.bitmap = &used;
    request.filterBitmap = &filter;
  }
  Common::Error error = RunOnSource(c, flags, nullptr, &request);
  for (auto [option, bitmap] : {std::pair{"--out", &used}, std::pair{"--filter-out", &filter}}) {
    // After a failed run neither bitmap is written, and its error is what Finish reports.
    if (error || !c.o.Has(option)) continue;
    StagedOutput::Failure failure;
    if (!WriteBitmap(c.o.Text(option), *bitmap, &failure))
      return FinishOutput(kFileWriteError, failure);
  }
  if (!error && (flags & resizer::kGetUsedBitmap))
    std::printf("used_blocks=%" PRIu64 "\n", resizer::CountSetBits(used.Bytes(), 0, used.Count()));
  return Finish(error);
}

// The hashed bitmap and the digests go into the run holding the previous list and are read
// afterwards as its result. They are tied by position: each set bit owns the next 16 bytes, so
// with inodes 1 and 5 hashed, the digest of 5 starts at byte 16.
int CmdHash(Context& c) {
  resizer::Bitmap hashed, unchanged;
  std::vector<uint8_t> digests;
  std::map<uint64_t, std::string> previous;
  if (c.o.Has("--previous")) {
    std::string text;
    if (int e = ReadFile(c.o.Text("--previous"), &text))
      return FinishFile(kFileReadError, c.o.Text("--previous"), e);
    if (!ReadDigests(text, &hashed, &digests)) {
      SayResult(kFileCorrupted);
      std::printf("message=%s: not a list of inode= md5= lines\n", c.o.Text("--previous").c_str());
      return kExitProcessor;
    }
    // The old digests are copied out before the run, as the comparison below reads the new ones
    // from the same two objects. Passing them through Hex makes upper-case digits in the file
    // compare equal to the lower-case ones printed.
    for (uint64_t i = 0, r = 0; i < hashed.Count(); ++i)
      if (hashed.Get(i)) previous[i + 1] = Hex(digests.data() + 16 * r++, 16);
  }
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  resizer::ExecuteRequest request;
  request.hashArgs[0] = &hashed;
  request.hashArgs[1] = &digests;
  request.hashArgs[2] = &unchanged;
  Common::Error error = RunOnSource(c, resizer::kIncrementalHash, nullptr, &request);
  if (!error) {
    std::string lines;
    for (uint64_t i = 0, r = 0; i < hashed.Count(); ++i) {
      // r must not move for a clear bit, or every later inode would be paired with another's
      // digest.
      if (!hashed.Get(i)) continue;
      const std::string hex = Hex(digests.data() + 16 * r++, 16);
      lines += "inode=" + std::to_string(i + 1) + " md5=" + hex + "\n";
      auto it = previous.find(i + 1);
      // An inode missing from the previous list counts as changed, so without --previous every
      // hashed inode is reported. One that is only in the old list gets no line.
      if (it == previous.end() || it->second != hex)
        std::printf("changed_inode=%" PRIu64 "\n", i + 1);
    }
    std::fputs(lines.c_str(), stdout);
    // A file system may hash nothing that is there (FAT hashes its
    // subdirectories and open files, not the files of its root): the count
    // says so rather than no line at all.
    std::printf("hashed=%zu\n", digests.size() / 16);
    std::printf("unchanged_blocks=%" PRIu64 "\n",
                resizer::CountSetBits(unchanged.Bytes(), 0, unchanged.Count()));
    StagedOutput::Failure failure;
    // The file gets the inode lines alone, in the form ReadDigests takes, so it can serve as
    // --previous for a later run.
    if (c.o.Has("--out") && !WriteOutput(c.o.Text("--out"), lines.data(), lines.size(), &failure))
      return FinishOutput(kFileWriteError, failure);
  }
  return Finish(error);
}

}  // namespace fsproc
