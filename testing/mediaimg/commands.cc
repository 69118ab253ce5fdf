// The build, fat and list commands of ov_mediaimg.
#include "mediaimg/commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "file/posix_dir.h"
#include "key_value/escaped.h"
#include "media/cd_image_builder.h"
#include "media/cd_image_names.h"
#include "media/deferred_source_file.h"
#include "media/fat_image_builder.h"
#include "media/named_file_error.h"

namespace MediaImg {
namespace {

using KeyValue::Escaped;

constexpr uint32_t kSector = 2048;
constexpr uint32_t kUnboundedEnd = 0xFFFFFFE0;

std::string ToText(const WString& w) {
  std::string s;
  Common::WideToUtf8(s, w.c_str(), w.size());
  return s;
}

// What a walk of the source tree found: the regular files to add, as paths
// relative to the tree, and one line for each entry the image cannot hold
// as it stands (renamed, dropped or copied).
struct TreeWalk {
  std::vector<std::string> files;
  std::vector<std::string> notes;
  std::map<std::pair<dev_t, ino_t>, std::string> linked;  // first path of each multi-link file
};

// Every regular file under `dir` in name order, with `stored` the path the
// image gives `prefix` (its names trimmed as the tree stores them). A
// directory that cannot be listed or an entry that cannot be examined is an
// error naming it, not a file silently left out; so is a name holding '\',
// which the image's paths take as a separator. False on error.
bool CollectFiles(const std::string& dir, const std::string& prefix, const std::string& stored,
                  TreeWalk* walk, Common::Error* error) {
  auto fail = [&](const std::string& path) {
    *error = MakeNamedFileError(kFileReadError, OV_PLACE("CollectFiles"), path);
    error->AddPosixError(errno);
    return false;
  };
  DIR* d = opendir(dir.c_str());
  if (!d) return fail(dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  const int listed = errno;
  closedir(d);
  if (listed != 0) {
    errno = listed;
    return fail(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st {};
    const std::string full = dir + "/" + n;
    const std::string rel = prefix + n;
    if (lstat(full.c_str(), &st) != 0) return fail(full);
    const char* kind = S_ISLNK(st.st_mode)    ? "symbolic link"
                       : S_ISCHR(st.st_mode)  ? "character device"
                       : S_ISBLK(st.st_mode)  ? "block device"
                       : S_ISFIFO(st.st_mode) ? "named pipe"
                       : S_ISSOCK(st.st_mode) ? "socket"
                                              : nullptr;
    if (kind != nullptr) {
      walk->notes.push_back("dropped=" + Escaped(rel) + " reason=" + kind);
      continue;
    }
    if (n.find('\\') != std::string::npos) {
      *error = MakeNamedFileError(kFileCreateError, OV_PLACE("CollectFiles"), rel,
                                  "character not allowed in a name");
      return false;
    }
    const std::string name = ToText(TrimmedComponent(Common::FromUtf8(n)));
    const std::string path = stored + name;
    if (name != n) walk->notes.push_back("renamed=" + Escaped(rel) + " as=" + Escaped(path));
    if (S_ISDIR(st.st_mode)) {
      const size_t before = walk->files.size();
      if (!CollectFiles(full, rel + "/", path + "/", walk, error)) return false;
      // The image holds a folder only as the way to a file.
      if (walk->files.size() == before)
        walk->notes.push_back("dropped=" + Escaped(rel) + " reason=empty folder");
      continue;
    }
    walk->files.push_back(rel);
    if (st.st_nlink > 1) {
      auto [at, first] = walk->linked.try_emplace({st.st_dev, st.st_ino}, rel);
      if (!first)
        walk->notes.push_back("copied=" + Escaped(rel) + " reason=hard link of " +
                              Escaped(at->second));
    }
  }
  return true;
}

// Copies a previous image into the output so that the new session follows it.
bool CopyImage(ri_file& from, SparseOutput& to, Common::Error* error) {
  std::vector<uint8_t> buffer(1 << 20);
  from.Rewind();
  for (;;) {
    uint64_t got = 0;
    from.Read(buffer.data(), buffer.size(), got);
    if (from.InError()) {
      *error = from.TakeError();
      return false;
    }
    if (got == 0) return true;
    uint64_t put = 0;
    to.Write(buffer.data(), got, put);
    if (to.InError()) {
      *error = to.TakeError();
      return false;
    }
  }
}

void PrintTree(const CDImageDir& dir, const std::string& path) {
  for (const auto& child : dir.children) {
    const std::string p = path + "/" + ToText(child->name);
    if (child->IsDir()) {
      std::printf("dir=%s extent=%u udf_entry=%u\n", Escaped(p).c_str(), child->extent,
                  child->udfEntry);
      PrintTree(static_cast<const CDImageDir&>(*child), p);
    } else {
      std::printf("file=%s size=%lld extent=%u udf_entry=%u\n", Escaped(p).c_str(),
                  static_cast<long long>(child->size), child->extent, child->udfEntry);
    }
  }
}

// The path a FAT reader shows for `dest`: its components joined by '/' in
// lower case. The image holds 8.3 names in upper case marked to be shown in
// lower case; a name without an 8.3 form is refused by the builder.
std::string ShownFatPath(const std::string& dest) {
  std::string shown;
  size_t at = 0;
  while (at < dest.size()) {
    const size_t end = std::min(dest.find_first_of("/\\", at), dest.size());
    if (end > at) {
      if (!shown.empty()) shown += '/';
      for (size_t i = at; i < end; ++i)
        shown +=
            dest[i] >= 'A' && dest[i] <= 'Z' ? static_cast<char>(dest[i] - 'A' + 'a') : dest[i];
    }
    at = end + 1;
  }
  return shown;
}

// Streams `from` into the builder's open special file and closes the session.
// A source longer than the room the session gave the file is an error naming
// it, not a file silently cut short.
void StreamSpecial(ri_file& from, const WString& dest, CDImageBuilderISO& builder) {
  std::vector<uint8_t> buffer(1 << 16);
  from.Rewind();
  for (;;) {
    uint64_t got = 0;
    from.Read(buffer.data(), buffer.size(), got);
    if (from.InError()) return builder.SetError(from.TakeError());
    if (got == 0) break;
    uint64_t taken = 0;
    builder.Write(buffer.data(), got, taken);
    if (builder.InError()) return;
    if (taken < got)
      return builder.SetError(MakeNamedFileError(kFileDiskFull, OV_PLACE("StreamSpecial"), dest,
                                                 "special file longer than its room"));
  }
  builder.Flush();
}

}  // namespace

SparseOutput::~SparseOutput() = default;

void SparseOutput::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  const auto* p = static_cast<const uint8_t*>(data);
  static const uint8_t kZero[kSector] = {};
  while (count < size) {
    const uint64_t n = std::min<uint64_t>(size - count, kSector);
    if (sparse_ && n == kSector && pos_ % kSector == 0 &&
        std::memcmp(p + count, kZero, kSector) == 0) {
      pos_ += kSector;
      count += n;
      continue;
    }
    // A stop during the write may find part of it on the output: marked
    // before. A failure says that writing had begun only where a byte
    // landed (a pipe refuses every positioned write: nothing was written).
    if (!sparse_) StagedOutput::WritingBegun();
    const ssize_t w = pwrite(fd_, p + count, n, pos_);
    if (w > 0 && written_ != nullptr) *written_ = true;
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int e = w < 0 ? errno : ENOSPC;
      Common::Error error = MakeNamedFileError(e == ENOSPC ? kFileDiskFull : kFileWriteError,
                                               OV_PLACE("SparseOutput::Write"), path_);
      error.AddPosixError(e);
      return SetError(error);
    }
    pos_ += w;
    count += static_cast<uint64_t>(w);
  }
}

void SparseOutput::Flush() {
  struct stat st {};
  if (!sparse_ || InError()) return;
  if (fstat(fd_, &st) != 0 || (st.st_size < pos_ && ftruncate(fd_, pos_) != 0)) {
    Common::Error error =
        MakeNamedFileError(kFileWriteError, OV_PLACE("SparseOutput::Flush"), path_);
    error.AddPosixError(errno);
    SetError(error);
  }
}

namespace {

// The media library's error for a refused output: the path (or the folder
// that refused the staged file, with what was needed of it) and the
// system's reason; a full file system is said as such.
Common::Error OutputError(const StagedOutput::Failure& f, Common::ErrorCode code,
                          const Common::ErrorPlace& place) {
  if (f.errnum == ENOSPC || f.errnum == EDQUOT) code = kFileDiskFull;
  if (f.replacedMeanwhile) code = kFileLockFailed;
  Common::Error error =
      MakeNamedFileError(code, place, f.path, f.what.empty() ? nullptr : f.what.c_str());
  if (f.errnum != 0) error.AddPosixError(f.errnum);
  return error;
}

}  // namespace

// What an output written in place is left as by a run that failed or was
// stopped after its first write, as ov_fsproc says it of a volume.
const char kWritingBegun[] = "writing had begun: the destination volume is inconsistent.";

bool ImageFile::Create(Common::Error* error) {
  StagedOutput::Failure failure;
  if (output_.Open(&failure)) {
    inPlace_ = output_.InPlace();
    if (inPlace_) {
      // The lines said so far come before the notice, which a stop writes
      // past the stream's buffer.
      std::fflush(stdout);
      StagedOutput::SetStopNotice("message=" + Escaped(path_) + ": stopped by {signal}; " +
                                  kWritingBegun + "\n");
    }
    return true;
  }
  *error = OutputError(failure, kFileCreateError, OV_PLACE("ImageFile::Create"));
  return false;
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "ov_mediaimg: %s\nTry 'ov_mediaimg --help' for the usage.\n", why.c_str());
  return 2;
}

int RefuseSharedOutput(const StagedOutput::RunFiles& files) {
  std::string held;
  const std::string why = files.Refusal(&held);
  if (why.empty()) return -1;
  if (held.empty()) return UsageError(why);
  // A destination another holds is a file refused, named with its holder.
  std::printf("error=0x%X\nmessage=%s\npath=%s\n", static_cast<unsigned>(kFileLockFailed),
              Escaped(why).c_str(), Escaped(held).c_str());
  return 1;
}

int ImageFile::Fail(const Common::Error& error) {
  StagedOutput::ClearStopNotice();
  return ReportError(error, written_ && inPlace_ ? kWritingBegun : "");
}

bool ImageFile::Commit(Common::Error* error) {
  StagedOutput::Failure failure;
  const bool committed = output_.Commit(&failure);
  StagedOutput::ClearStopNotice();
  if (committed) {
    // The output stands whole: what is left is to say so, and a stop from
    // here on no longer ends the run otherwise than its result says
    // (result=ok with exit 143); a reader that goes still ends it.
    StagedOutput::HoldStopsForTheResult();
    for (const std::string& note : output_.Notes())
      std::fprintf(stderr, "ov_mediaimg: warning: %s\n", note.c_str());
    return true;
  }
  *error = OutputError(failure, kFileWriteError, OV_PLACE("ImageFile::Commit"));
  return false;
}

namespace {

// Opens `path` read-only through the file layer; a refusal names the path
// and the system's reason (the layer's own error says neither).
posix_file* OpenReadOnly(const std::string& path, Common::Error* error) {
  struct stat st {};
  int reason = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    reason = errno;
  else if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    reason = EISDIR;
  if (fd >= 0) close(fd);
  posix_dir root("/");
  posix_file* f = reason == 0 ? root.Open(path.c_str(), O_RDONLY, true, 0) : nullptr;
  if (f != nullptr) return f;
  *error = MakeNamedFileError(kFileOpenError, OV_PLACE("OpenReadOnly"), path);
  if (reason != 0)
    error->AddPosixError(reason);
  else
    error->SetCause(root.TakeError());
  return nullptr;
}

}  // namespace

std::unique_ptr<ri_file> OpenInput(const std::string& path, Common::Error* error) {
  return std::unique_ptr<ri_file>(OpenReadOnly(path, error));
}

std::unique_ptr<rio_file> OpenImageToRead(const std::string& path, Common::Error* error) {
  return std::unique_ptr<rio_file>(OpenReadOnly(path, error));
}

namespace {

// Whether the error names the path it concerns (a "path" parameter).
bool NamesPath(const Common::Error& error) {
  const Common::ErrorRecord* record = error.Record();
  const char16_t* wide = record ? record->WideParam("path") : nullptr;
  const char* narrow = record ? record->NarrowParam("path") : nullptr;
  return (wide && *wide) || (narrow && *narrow);
}

// A refusal the media library gave without naming the file of the command
// line it concerns: the same code, naming `path` with `check` (what was
// wrong of it) followed by the library's own check, the library's error as
// the cause.
Common::Error Named(const Common::Error& error, const std::string& path, const std::string& check,
                    const Common::ErrorPlace& place) {
  if (NamesPath(error)) return error;
  // What the library found wrong is the more precise half of the check.
  const Common::ErrorRecord* record = error.Record();
  const char* found = record ? record->NarrowParam("check") : nullptr;
  const std::string said = found && *found ? check + ": " + found : check;
  Common::Error named = MakeNamedFileError(error.Code(), place, path, said.c_str());
  named.SetCause(error);
  return named;
}

// The size of the input `path` as the builders take it (a block device's
// from the device); -1 when it cannot be read.
int64_t InputBytes(const std::string& path) {
  Common::Error ignored;
  const auto source = DeferredSourceFile::Open(path, &ignored);
  return source ? source->Size() : -1;
}

// The check of a boot or disk image (`what`) the builder refused: its size
// when the size is what the builder refuses (not a positive whole number of
// `unit`-byte sectors), else what it was taken as.
std::string ImageCheck(const char* what, const std::string& path, int64_t unit) {
  const int64_t bytes = InputBytes(path);
  if (bytes == 0 || (bytes > 0 && bytes % unit != 0))
    return std::string(what) + " must be a whole number of " + std::to_string(unit) +
           "-byte sectors, not " + std::to_string(bytes) + " bytes";
  return std::string("refused as ") + what;
}

// The check of an image whose previous session could not be loaded.
std::string SessionCheck(const std::string& path, uint32_t start) {
  struct stat st {};
  const bool sized = stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  const int64_t bytes = sized ? InputBytes(path) : -1;
  const std::string size = bytes >= 0 ? " of the image's " + std::to_string(bytes) + " bytes" : "";
  return "no disc session could be read at sector " + std::to_string(start) + size;
}

}  // namespace

int ReportError(const Common::Error& error, const std::string& state) {
  std::string text = ToText(error.Text());
  if (!state.empty()) {
    // One sentence: the cause, then what it left.
    if (!text.empty() && text.back() == '.') text.pop_back();
    text += "; " + state;
  }
  std::printf("error=0x%X\nmessage=%s\n", error.Code(), Escaped(text).c_str());
  const Common::ErrorRecord* record = error.Record();
  const char16_t* wide = record ? record->WideParam("path") : nullptr;
  const char* narrow = record ? record->NarrowParam("path") : nullptr;
  if (wide && *wide)
    std::printf("path=%s\n", Escaped(ToText(wide)).c_str());
  else if (narrow && *narrow)
    std::printf("path=%s\n", Escaped(narrow).c_str());
  const char* check = record ? record->NarrowParam("check") : nullptr;
  if (check && *check) std::printf("check=%s\n", Escaped(check).c_str());
  // The system's reason, where the chain carries one.
  for (Common::Error e = error; e; e = e.Cause()) {
    if (e.Code() == Common::kErrPosix) {
      std::printf("reason=%s\n", Escaped(ToText(e.Text())).c_str());
      break;
    }
  }
  return 1;
}

namespace {

// Every file a build reads, and its output. A regular image may follow
// itself: it is read whole before the staged image takes its name. A
// device is written in place, so it may be no input at all.
StagedOutput::RunFiles BuildFiles(const BuildOptions& o, const TreeWalk& walk) {
  StagedOutput::RunFiles files;
  for (const std::string& rel : walk.files) files.Input("DIR's file", o.dir + "/" + rel);
  for (const auto& [option, path] : {std::pair{"--boot", o.boot}, std::pair{"--disk", o.disk},
                                     std::pair{"--previous", o.previous}})
    if (!path.empty()) files.Input(option, path);
  for (const std::string& spec : o.fatFiles)
    files.Input("--fat-file", spec.substr(spec.find('=') + 1));
  if (!o.special.empty()) files.Input("--special", o.special.substr(o.special.find('=') + 1));
  struct stat st {};
  const bool inPlace = stat(o.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  files.Output("--out", o.out, inPlace ? "" : "--previous");
  return files;
}

}  // namespace

int Build(const BuildOptions& o) {
  CDImageBuilderISO builder(o.udf, !o.hybrid.empty());
  Common::Error error;
  // The tree's files are kept as paths and opened while their data is
  // written, one at a time; they are inputs of the build like the others,
  // all compared with the output before anything is read.
  TreeWalk walk;
  if (!CollectFiles(o.dir, "", "", &walk, &error)) return ReportError(error);
  if (int rc = RefuseSharedOutput(BuildFiles(o, walk)); rc >= 0) return rc;
  uint32_t q = 0;
  std::unique_ptr<ri_file> previous;
  if (!o.previous.empty()) {
    auto reader = OpenImageToRead(o.previous, &error);
    if (!reader) return ReportError(error);
    const int64_t bytes = reader->Size();
    q = static_cast<uint32_t>((bytes + kSector * 32 - 1) / (kSector * 32) * 32);
    reader->Seek(int64_t{o.previousStart} * kSector);
    builder.LoadPreviousSession(reader.get());
    if (builder.InError())
      return ReportError(Named(builder.TakeError(), o.previous,
                               SessionCheck(o.previous, o.previousStart), OV_PLACE("Build")));
    previous = std::move(reader);
  }
  for (const std::string& note : walk.notes) std::printf("%s\n", note.c_str());
  for (const std::string& rel : walk.files) {
    auto source = DeferredSourceFile::Open(o.dir + "/" + rel, &error);
    if (!source) return ReportError(error);
    builder.AddFile(std::move(source), Common::FromUtf8(rel), kAddTreeFile);
    if (builder.InError()) return ReportError(builder.TakeError());
  }
  if (!o.boot.empty()) {
    auto source = OpenInput(o.boot, &error);
    if (!source) return ReportError(error);
    builder.AddFile(std::move(source), WString(),
                    kAddBootImage | (o.bootPatch ? uint32_t{kBootPatchOrMbr} : 0u));
    if (builder.InError())
      return ReportError(Named(builder.TakeError(), o.boot,
                               ImageCheck("a boot image", o.boot, kSector), OV_PLACE("Build")));
  }
  uint32_t bootBits = 0;
  if (o.hybrid == "mbr") bootBits |= kBootPatchOrMbr;
  if (o.hybrid == "gpt" || o.efi) bootBits |= kBootEfi;
  if (!o.disk.empty()) {
    auto source = OpenInput(o.disk, &error);
    if (!source) return ReportError(error);
    builder.AddFile(std::move(source), WString(), kAddDiskImage | bootBits);
    if (builder.InError())
      return ReportError(Named(builder.TakeError(), o.disk, ImageCheck("a disk image", o.disk, 512),
                               OV_PLACE("Build")));
  }
  for (const std::string& spec : o.fatFiles) {
    const size_t eq = spec.find('=');
    auto source = DeferredSourceFile::Open(spec.substr(eq + 1), &error);
    if (!source) return ReportError(error);
    builder.AddFile(std::move(source), Common::FromUtf8(spec.substr(0, eq)),
                    kAddFatAndTree | bootBits);
  }
  std::unique_ptr<ri_file> special;
  if (!o.special.empty()) {
    const size_t eq = o.special.find('=');
    special = OpenInput(o.special.substr(eq + 1), &error);
    if (!special) return ReportError(error);
    const int64_t size = special->Size();
    builder.AddSpecialFile(Common::FromUtf8(o.special.substr(0, eq)), 0,
                           o.specialMax > 0 ? o.specialMax : size);
  }
  if (builder.InError()) return ReportError(builder.TakeError());

  ImageFile image(o.out);
  if (!image.Create(&error)) return ReportError(error);
  if (previous) {
    SparseOutput out = image.Output(0);
    if (!CopyImage(*previous, out, &error)) return image.Fail(error);
  }
  SparseOutput session = image.Output(int64_t{q} * kSector);
  builder.BurnEx(&session, q, kUnboundedEnd);
  if (special && !builder.InError())
    StreamSpecial(*special, Common::FromUtf8(o.special.substr(0, o.special.find('='))), builder);
  if (builder.InError()) return image.Fail(builder.TakeError());
  if (!image.Commit(&error)) return image.Fail(error);
  std::printf("session_start=%u\nsectors=%u\nboot_catalog=%u\nresult=ok\n", q,
              builder.sessionSectors, builder.BootCatalog());
  return 0;
}

int Fat(const FatOptions& o) {
  StagedOutput::RunFiles files;
  for (const std::string& spec : o.files) files.Input("FILE", spec.substr(spec.find('=') + 1));
  files.Output("--out", o.out);
  if (int rc = RefuseSharedOutput(files); rc >= 0) return rc;
  FATImageBuilder builder(2, o.floppy, true, 2048);
  Common::Error error;
  for (const std::string& spec : o.files) {
    const size_t eq = spec.find('=');
    const std::string source = eq == std::string::npos ? spec : spec.substr(eq + 1);
    std::string dest =
        eq == std::string::npos ? spec.substr(spec.find_last_of('/') + 1) : spec.substr(0, eq);
    // A local file's own name is one name: its '\' must not become a
    // separator of the image's path.
    if (eq == std::string::npos && dest.find('\\') != std::string::npos)
      return ReportError(MakeNamedFileError(kFileCreateError, OV_PLACE("Fat"), dest,
                                            "character not allowed in a name"));
    const std::string shown = ShownFatPath(dest);
    if (shown != dest)
      std::printf("renamed=%s as=%s\n", Escaped(dest).c_str(), Escaped(shown).c_str());
    auto file = DeferredSourceFile::Open(source, &error);
    if (!file) return ReportError(error);
    builder.AddFile(std::move(file), Common::FromUtf8(dest), nullptr);
    if (builder.InError()) return ReportError(builder.TakeError());
  }
  const int64_t size = builder.Size();
  if (builder.InError()) return ReportError(builder.TakeError());
  // Without a byte of file data the layout has no data cluster, which no
  // FAT volume may lack (fsck.fat rejects it): refused rather than made.
  if (builder.ClusterCount() == 0)
    return ReportError(MakeNamedFileError(
        kFileNotSupported, OV_PLACE("Fat"), o.out,
        "a FAT image needs at least one file with data: no data cluster would be made"));
  ImageFile image(o.out);
  if (!image.Create(&error)) return ReportError(error);
  SparseOutput out = image.Output(0);
  std::vector<uint8_t> buffer(65536);
  int64_t total = 0;
  for (;;) {
    uint64_t got = 0;
    builder.Read(buffer.data(), buffer.size(), got);
    if (builder.InError()) return image.Fail(builder.TakeError());
    if (got == 0) break;
    Write(out, buffer.data(), got);
    if (out.InError()) return image.Fail(out.TakeError());
    total += static_cast<int64_t>(got);
  }
  out.Flush();
  if (out.InError()) return image.Fail(out.TakeError());
  if (!image.Commit(&error)) return image.Fail(error);
  std::printf("size=%lld\nstreamed=%lld\nclusters=%u\ncluster_sectors=%u\nresult=ok\n",
              static_cast<long long>(size), static_cast<long long>(total), builder.ClusterCount(),
              builder.ClusterSectors());
  return 0;
}

int List(const ListOptions& o) {
  Common::Error error;
  auto reader = OpenImageToRead(o.image, &error);
  if (!reader) return ReportError(error);
  CDImageBuilderISO builder(o.udf, false);
  reader->Seek(int64_t{o.start} * kSector);
  builder.LoadPreviousSession(reader.get());
  if (builder.InError())
    return ReportError(
        Named(builder.TakeError(), o.image, SessionCheck(o.image, o.start), OV_PLACE("List")));
  PrintTree(builder.Root(), "");
  std::printf("boot_catalog=%u\nresult=ok\n", builder.BootCatalog());
  return 0;
}

}  // namespace MediaImg
