// The trailer access of the framed reader.
#include "tool/online/orvane_layout.h"

#include <algorithm>

#include "common/byte_order.h"
#include "file/file_error.h"
#include "file/guarded_delegate.h"
#include "tool/online/packed_stream_format.h"
#include "tool/online/trailer_reader.h"

namespace Backup::Online {

namespace {

// The content file's error, if any, thrown.
void Check(ri_file& content) {
  FileManagement::ThrowIfError(static_cast<file_object*>(&content));
}

// A stream whose sizes do not fit, with the sizes that gave it away.
[[noreturn]] void ThrowBadSizes(Common::ErrorCode code, const Common::ErrorPlace& place,
                                int64_t size, int64_t trailer, int64_t journal, int64_t meta) {
  throw Common::Error::WithParams(
      code, Common::MessageText(FileErrorMessage(code)), place,
      {Common::ErrorParam::Number("size", static_cast<uint64_t>(size)),
       Common::ErrorParam::Number("trailerLength", static_cast<uint64_t>(trailer)),
       Common::ErrorParam::Number("journalSize", static_cast<uint64_t>(journal)),
       Common::ErrorParam::Number("onlineMetaSize", static_cast<uint64_t>(meta))});
}

// The trailer's bytes as a file of their own: reads go to the content file
// and stop after `left` bytes, so the parser never sees the tail or
// anything else behind the trailer.
class TrailerWindow final : public i_file {
 public:
  TrailerWindow(ri_file& content, uint64_t left) : content_(content), left_(left) {}

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError() || left_ == 0) return;
    content_.Read(buffer, std::min(size, left_), count);
    error = content_.TakeError();
    if (count > left_) count = left_;
    left_ -= count;
  }

 private:
  ri_file& content_;
  uint64_t left_;
};

}  // namespace

uint32_t ReadTrailerLength(ri_file& content) {
  int64_t position = content.SeekRel(0);
  Check(content);
  int64_t size = content.Size();
  Check(content);
  if (size < kTailSize) throw MakeFileError(kFileEndOfFile, OV_PLACE("ReadTrailerLength"));
  content.Seek(size - kTailSize + static_cast<int64_t>(kTailTrailerLengthOffset));
  Check(content);
  unsigned char bytes[kTrailerLengthSize] = {};
  Read(content, bytes, sizeof bytes);
  Check(content);
  content.Seek(position);
  Check(content);
  return Common::LoadLe32(bytes);  // exactly the field's four bytes
}

int64_t ReadTrailerValue(ri_file& content, const WString& name) {
  const int64_t trailer = ReadTrailerLength(content);
  int64_t position = content.SeekRel(0);
  Check(content);
  int64_t size = content.Size();
  Check(content);
  // A trailer that would begin before the content's first byte cannot be
  // parsed: the stream is not one this reader supports.
  if (size < kTailSize || trailer > size - kTailSize)
    ThrowBadSizes(kFileNotSupported, OV_PLACE("ReadTrailerValue"), size, trailer, 0, 0);
  content.Seek(size - kTailSize - trailer);
  Check(content);
  std::unique_ptr<TrailerReader> reader = CreateTrailerReader();
  TrailerWindow window(content, static_cast<uint64_t>(trailer));
  Common::Error parsed = reader->Deserialize(window);
  content.Seek(position);
  if (!parsed.Empty()) throw parsed;
  Check(content);
  int64_t value = 0;
  Common::Error found = reader->Get(name, value);
  if (!found.Empty()) throw found;
  return value;
}

PackedStreamParts OrvaneLayout::LocateParts() const {
  if (content_ == nullptr) FileManagement::ThrowIfError(static_cast<file_object*>(nullptr));
  PackedStreamParts parts;
  parts.trailer = ReadTrailerLength(*content_);
  parts.journal = ReadTrailerValue(*content_, kJournalSizeName);
  parts.meta = ReadTrailerValue(*content_, kOnlineMetaSizeName);
  parts.size = content_->Size();
  Check(*content_);
  if (parts.size < kTailSize || parts.trailer > parts.size - kTailSize)
    ThrowBadSizes(kFileCorrupted, OV_PLACE("LocateParts"), parts.size, parts.trailer, parts.journal,
                  parts.meta);
  // What lies before the trailer holds the image, the journal and the
  // metadata; each size must fit into what the others leave.
  const int64_t before_trailer = parts.size - kTailSize - parts.trailer;
  if (parts.journal < 0 || parts.meta < 0 || parts.journal > before_trailer ||
      parts.meta > before_trailer - parts.journal)
    ThrowBadSizes(kFileCorrupted, OV_PLACE("LocateParts"), parts.size, parts.trailer, parts.journal,
                  parts.meta);
  return parts;
}

}  // namespace Backup::Online
