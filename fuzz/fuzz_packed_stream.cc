// Fuzzes the reader of packed online streams: the tail, the trailer and
// the three frames over any content. Locating a frame ends in a frame that
// lies inside the content or in a clear error; a frame reads exactly its
// length and its seeks never leave it. The trailer reader is fed the bytes
// directly as well.
#include <stdint.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "file/memory_file.h"
#include "tool/online/framed_ri_file.h"
#include "tool/online/trailer_reader.h"

namespace {

// The input as a content file; positions anywhere, reads within the bytes.
std::unique_ptr<ri_file> Content(const uint8_t* data, size_t size) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  if (file == nullptr) return nullptr;
  Write(*file, data, size);
  file->Seek(0);
  return file;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void ExerciseFrame(ri_file& frame, int64_t content_size) {
  const int64_t length = frame.Size();
  Check(length >= 0 && length <= content_size);
  static unsigned char buffer[0x10000];
  int64_t total = 0;
  for (;;) {
    uint64_t count = 0;
    frame.Read(buffer, sizeof buffer, count);
    if (frame.InError() || count == 0) break;
    total += static_cast<int64_t>(count);
  }
  Check(!frame.InError() && total == length);
  // Seeks out of the frame fail and leave the position; those inside land.
  for (int64_t p : {int64_t{-1}, length + 1, INT64_MAX, INT64_MIN}) {
    frame.Seek(p);
    Check(frame.TakeError().Code() == 0x40005);
    Check(frame.SeekRel(0) == length);
  }
  Check(frame.SeekEnd(-length) == 0 && !frame.InError());
  frame.SeekRel(INT64_MAX);
  frame.TakeError();
  Check(frame.SeekRel(0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Opener = std::unique_ptr<ri_file> (*)(std::unique_ptr<ri_file>&);
  for (Opener open :
       {Opener{Backup::Online::OpenImageFrame}, Opener{Backup::Online::OpenJournalFrame},
        Opener{Backup::Online::OpenOnlineMetaFrame}}) {
    std::unique_ptr<ri_file> content = Content(data, size);
    if (content == nullptr) return 0;
    std::unique_ptr<ri_file> frame;
    try {
      frame = open(content);
    } catch (const Common::Error& e) {
      const Common::ErrorCode code = e.Code();
      Check(code == 0x40002 || code == 0x4000D || code == 0x4000E);
      Check(content != nullptr);
      continue;
    }
    Check(frame != nullptr && content == nullptr);
    ExerciseFrame(*frame, static_cast<int64_t>(size));
  }

  std::unique_ptr<ri_file> source = Content(data, size);
  if (source == nullptr) return 0;
  auto reader = Backup::Online::CreateTrailerReader();
  if (reader->Deserialize(*source).Empty()) {
    int64_t value = 0;
    reader->Get(u"JournalSize", value);
    reader->Get(u"OnlineMetaSize", value);
  }
  return 0;
}
