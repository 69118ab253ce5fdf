// Finishing a packed online stream: journal, metadata, trailer, trailer
// length and format mark, in that order.
#include "tool/online/journal_stream.h"

#include <new>

#include "common/byte_order.h"
#include "file/buf_ofile.h"
#include "file/file_error.h"
#include "tool/online/packed_stream_format.h"
#include "tool/online/trailer_writer.h"

namespace Backup {

namespace {

// The journal is copied in pieces of this size.
constexpr uint64_t kCopyPiece = 0x80000;

}  // namespace

JournalStream::JournalStream(std::unique_ptr<rio_file> journal, std::shared_ptr<ro_file> output,
                             std::vector<unsigned char> online_meta)
    : Base(std::move(journal)), output_(std::move(output)), onlineMeta_(std::move(online_meta)) {
  // With a pending error taken over from the journal, Flush returns at once and the output
  // receives nothing.
  if (rio_file* inner = GetObject()) error = inner->TakeError();
}

JournalStream::~JournalStream() = default;

void JournalStream::SetError(const Common::Error& e) {
  file_object::SetError(e);
}

// Uses output_ without a null test, so Flush must rule out a missing output before the first call.
bool JournalStream::TookOutputError() {
  if (!output_->InError()) return false;
  SetError(output_->TakeError());
  return true;
}

void JournalStream::CopyJournalTo(ro_file& output) {
  const int64_t position = SeekRel(0);
  if (InError()) return;
  Rewind();
  if (InError()) return;
  // The loop works on the journal file itself; a failure on either side is gathered in taken and
  // becomes this stream's error in one place below.
  rio_file* journal = GetObject();
  Common::Error taken;
  if (journal == nullptr) {
    taken = MakeFileError(kFileNotSupported, OV_PLACE("CopyJournalTo"));
  } else if (journal->InError()) {
    taken = journal->TakeError();
  } else if (output.InError()) {
    taken = output.TakeError();
  } else {
    // A failed allocation yields null here, so it is reported as a stream error like the others
    // instead of as an exception.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyPiece]);
    if (buffer == nullptr) taken = MakeFileError(kFileNoMemory, OV_PLACE("CopyJournalTo"));
    while (taken.Empty()) {
      uint64_t read = 0;
      journal->Read(buffer.get(), kCopyPiece, read);
      if (journal->InError()) {
        taken = journal->TakeError();
        break;
      }
      if (read == 0) break;
      if (read > kCopyPiece) read = kCopyPiece;
      uint64_t written = 0;
      output.Write(buffer.get(), read, written);
      // A short write without an error must not pass: the trailer later records the journal's full
      // size, and the missing bytes would shift where the parts are found.
      if (!output.InError() && written < read)
        output.SetFileError(kFileDiskFull, OV_PLACE("CopyJournalTo"));
      if (output.InError()) taken = output.TakeError();
    }
  }
  // After a failure the journal stays where the copy stopped; its position is put back only on
  // success.
  if (!taken.Empty()) {
    SetError(taken);
    return;
  }
  Seek(position);
}

// The order is fixed because the reader works backwards from the end: tail, then trailer, then the
// sizes that place the journal and metadata. The first error stops the sequence, leaving the
// output with whatever was already written. Nothing records that the parts went out, so a second
// call would append them all again.
void JournalStream::Flush() {
  if (InError()) return;
  if (output_ == nullptr) {
    SetFileError(kFileNotSupported, OV_PLACE("Flush"));
    return;
  }
  CopyJournalTo(*output_);
  if (InError()) return;

  // Every piece goes out with an exact write: a short count without an
  // error is a full disk, never a silently shorter stream.
  ::Write(*output_, onlineMeta_.data(), onlineMeta_.size());
  if (TookOutputError()) return;

  // This must equal the number of bytes CopyJournalTo appended, because the image's length is
  // later computed by subtracting it.
  const int64_t journal_size = Size();
  if (InError()) return;
  std::unique_ptr<Online::TrailerWriter> writer = Online::CreateTrailerWriter();
  writer->Set(Online::kJournalSizeName, static_cast<uint64_t>(journal_size));
  writer->Set(Online::kOnlineMetaSizeName, onlineMeta_.size());
  std::vector<unsigned char> trailer;
  buf_ofile buffer(trailer);
  // The trailer is built in memory first, since its length has to be known for the field that
  // follows it.
  writer->Serialize(buffer);
  if (buffer.InError()) {
    SetError(buffer.TakeError());
    return;
  }
  ::Write(*output_, trailer.data(), trailer.size());
  if (TookOutputError()) return;

  unsigned char length[Online::kTrailerLengthSize];
  // Stored in the byte order ReadTrailerLength loads: a trailer of 300 bytes gives 2C 01 00 00.
  Common::StoreLe32(length, static_cast<uint32_t>(trailer.size()));
  ::Write(*output_, length, sizeof length);
  if (TookOutputError()) return;

  // This call is virtual, so a derived stream ends with its own mark. The result can be ignored,
  // as the output's error is checked next.
  WriteFormatMark();
  if (TookOutputError()) return;

  // Flushing must come last: a hash-signed output appends its digest on its first flush and no
  // longer hashes what is written afterwards.
  output_->Flush();
  TookOutputError();
}

bool JournalStream::WriteFormatMark() {
  return WriteMark(Online::kJournalMark);
}

bool JournalStream::WriteMark(const char* mark) {
  if (output_ == nullptr || output_->InError()) return false;
  const auto bytes = Online::GuidBytes(mark);
  ::Write(*output_, bytes.data(), bytes.size());
  return !output_->InError();
}

bool VsdJournalStream::WriteFormatMark() {
  return WriteMark(Online::kVsdJournalMark);
}

}  // namespace Backup
