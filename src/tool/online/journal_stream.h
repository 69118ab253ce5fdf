// The journal stream: the file into which the download direction writes a
// backup's journal, and the writer of the end of a packed online stream.
// It keeps the journal in a file of its own (a memory file in the tool);
// every ordinary operation goes there. Its Flush appends, to the output
// that has already received the image, the whole journal, the online
// metadata, the trailer, the trailer's length and the format mark, then
// flushes the output (the hash-signed stream, which adds the digest).
//
// Nothing is flushed on destruction: a stream destroyed without Flush
// leaves the output with the image only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "file/guarded_delegate.h"

namespace Backup {

class JournalStream : public FileManagement::RioFileDelegateTemplate<
                          FileManagement::Traits::Reference<rio_file, 0>> {
 public:
  // Takes over the journal file, whose pending error moves into the stream;
  // shares the output; copies the metadata.
  JournalStream(std::unique_ptr<rio_file> journal, std::shared_ptr<ro_file> output,
                std::vector<unsigned char> online_meta);
  ~JournalStream() override;

  // Finishes the packed stream on the output; failure shows in this stream.
  void Flush() override;
  // Replaces the stream's error.
  virtual void SetError(const Common::Error& e);
  // Writes the 16-byte format mark to the output; false at once when the
  // output holds an error, else true when it holds none afterwards.
  virtual bool WriteFormatMark();
  // Appends the whole journal, from its first byte whatever its position,
  // to `output`, then puts the journal's position back.
  void CopyJournalTo(ro_file& output);

 protected:
  // Writes the binary form of `mark` (a GUID's text) as WriteFormatMark says.
  bool WriteMark(const char* mark);

  std::shared_ptr<ro_file> output_;
  std::vector<unsigned char> onlineMeta_;

 private:
  using Base =
      FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 0>>;
  // Moves the output's error into the stream; true when there was one.
  bool TookOutputError();
};

// The journal stream of the download direction: the same, with its own mark.
class VsdJournalStream : public JournalStream {
 public:
  using JournalStream::JournalStream;
  bool WriteFormatMark() override;
};

}  // namespace Backup
