// Fuzzes the volume header and trailer readers, the name probe and the
// archive reader. The input is a set of volume files, each framed as one
// byte naming the file (0 the base name "a.ybk", n the volume name "a<n>.ybk")
// and a 32-bit little-endian length. Whatever the bytes, opening, reading,
// positioning and the volume queries must end in data or a clear error,
// never in a read outside a file, a huge allocation or an endless loop.
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_name.h"
#include "archive/archive_reader.h"
#include "archive/archive_requests.h"
#include "archive/volume_header.h"
#include "archive/volume_trailer.h"
#include "common/byte_order.h"
#include "file/dir_delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace {

using Files = std::map<std::u16string, std::string>;

// Each call builds a new file with its own copy of the bytes and its own position, so readers of
// one volume cannot disturb each other or the stored input. The rewind matters because writing
// leaves the position at the end.
std::unique_ptr<Common::MemoryFile> FileOf(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  if (file == nullptr) return nullptr;
  Write(*file, bytes.data(), bytes.size());
  file->Seek(0);
  return file;
}

// A flat directory of memory files.
class MemoryDir : public rio_dir_delegate {
 public:
  // The map is shared, not copied, so a directory returned by OpenDir sees the same files and can
  // outlive the one that made it.
  explicit MemoryDir(std::shared_ptr<Files> files) : files_(std::move(files)) {}

  // Names match exactly. On success the caller owns the returned file.
  ri_file* OpenI(const char16_t* name, bool) override {
    auto found = files_->find(name);
    if (found == files_->end()) {
      SetFileError(kFileNotFound, OV_PLACE("OpenI"));
      return nullptr;
    }
    error = Common::NoError();
    return FileOf(found->second).release();
  }
  rio_dir* OpenDir(const char16_t* name) override {
    if (std::u16string(name) != u".") {
      SetFileError(kFileNotFound, OV_PLACE("OpenDir"));
      return nullptr;
    }
    error = Common::NoError();
    return new MemoryDir(files_);
  }
  // A name without a slash already is the file's name, so `path` stays unchanged and the caller
  // gets a new directory over the same files.
  rio_dir* OpenDirOfFile(const char16_t*& path) override {
    for (const char16_t* p = path; *p != 0; ++p) {
      if (*p == u'/') {
        SetFileError(kFileNotFound, OV_PLACE("OpenDirOfFile"));
        return nullptr;
      }
    }
    return OpenDir(u".");
  }
  iterator* GetIterator(const char16_t*) override {
    SetFileError(kFileNotFound, OV_PLACE("GetIterator"));
    return nullptr;
  }
  // One input has a single set of files, so two MemoryDir objects compare equal even when they are
  // different objects; null or another kind of directory gives 2.
  int32_t CompareDir(i_dir* other) override {
    return dynamic_cast<MemoryDir*>(other) != nullptr ? 0 : 2;
  }
  backupmedia::MediaKind GetMediaKind() override { return backupmedia::kMediaLocalDirectory; }
  bool IsPathSeparator(char16_t unit) override { return unit == u'/'; }

 private:
  std::shared_ptr<Files> files_;
};

// For example, 0 gives "a.ybk" and 12 gives "a12.ybk".
std::u16string NameOf(uint8_t index) {
  if (index == 0) return u"a.ybk";
  std::u16string name = u"a";
  for (char c : std::to_string(index)) name.push_back(static_cast<char16_t>(c));
  return name + u".ybk";
}

// The trailer check needs the identifiers and number from the header, so a file whose header is
// refused stops here.
void Probe(const std::string& bytes) {
  auto file = FileOf(bytes);
  if (file == nullptr) return;
  backupmedia::TapeBackupVolumeHeader header;
  if (backupmedia::ReadVolumeHeader(*file, header, true)) return;
  std::vector<backupmedia::VolumeTrailerEntry> entries;
  backupmedia::CheckLastVolume(*file, header.setId, header.volumeId, header.volumeNumber, entries);
  if (entries.size() > bytes.size()) __builtin_trap();  // every entry takes stored bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool searchLast = (data[0] & 1) != 0;
  auto files = std::make_shared<Files>();
  size_t at = 1;
  // A frame header takes five bytes. The limit counts distinct names: a repeated name replaces the
  // earlier contents and does not use up a slot.
  while (at + 5 <= size && files->size() < 8) {
    const uint8_t index = data[at] % 16;
    uint32_t length = Common::LoadLe32(data + at + 1);
    at += 5;
    // `at` is already past the frame header, so an oversized length is cut to what is left: with
    // 20 input bytes and a first frame claiming 1000, `at` is 6 and 14 bytes are kept.
    length = static_cast<uint32_t>(std::min<size_t>(length, size - at));
    (*files)[NameOf(index)] = std::string(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  // Probing each file on its own also reaches volumes that the joined reader below might not open.
  for (const auto& [name, bytes] : *files) Probe(bytes);

  MemoryDir dir(files);
  for (const auto& [name, bytes] : *files) {
    std::u16string path = name;
    uint32_t number = 0;
    if (!backupmedia::GetMultiFileArchiveName(&dir, path.data(), number) &&
        path.size() > name.size())
      __builtin_trap();  // the base name is never longer
  }

  Common::Error error;
  // Declared after `dir`, so the reader is destroyed before the directory it was opened from.
  std::unique_ptr<ri_file> reader =
      backupmedia::OpenMultiFileArchive(&dir, u"a.ybk", nullptr, error, searchLast, 0);
  if (reader == nullptr) return 0;
  static unsigned char buffer[1 << 16];
  uint64_t total = 0;
  // The cap bounds the work for one input; full reads reach it after 256 rounds.
  while (!reader->InError() && total < (16u << 20)) {
    uint64_t count = 0;
    reader->Read(buffer, sizeof buffer, count);
    if (count == 0) break;
    total += count;
  }
  reader->TakeError();
  const int64_t end = reader->Size();
  // Covers both edges and beyond: a size of 1000 gives -5, 0, 500, 999, 1000 and 1007.
  for (int64_t position : {int64_t{-5}, int64_t{0}, end / 2, end - 1, end, end + 7}) {
    reader->Seek(position);
    uint64_t count = 0;
    reader->Read(buffer, 100, count);
    reader->TakeError();
    backupmedia::VolumeInfoRequest info;
    info.code = IoctlCode::GVIN;
    info.position = position;
    // The conversion wraps, so -5 asks for index 4294967291, which also tests a huge index.
    info.index = static_cast<uint32_t>(position);
    reader->IOCTL(&info);
    reader->TakeError();
    backupmedia::OpenVolumeRunRequest run;
    run.code = IoctlCode::GVBN;
    reader->IOCTL(&run);
    reader->TakeError();
  }
  backupmedia::PreloadRequest preload;
  preload.code = IoctlCode::PRLD;
  preload.offset = 0;
  preload.length = end;
  reader->IOCTL(&preload);
  return 0;
}
