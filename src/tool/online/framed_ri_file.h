// The framed reader of a packed online stream: one part (frame) of the
// content shown as a random-access input file of its own, positions
// counted from the frame's first byte. The upload direction opens a local
// backup archive once per frame and hands the image, the journal and the
// online metadata to the copier as three separate files.
//
// A frame file owns its content file. Seeks are confined to the frame
// ([0, length]; outside: 0x40005 (kFileSeekError) "Error occurred while searching in the
// file." and the position unchanged) and reads stop at the frame's end.
#pragma once

#include <cstdint>
#include <memory>

#include "file/guarded_delegate.h"
#include "tool/online/frame_info.h"

namespace Backup::Online {

class FramedRIFile
    : public FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>> {
 public:
  // The frame [start, start + length) of `content`; the content's pending
  // error moves into the frame file.
  FramedRIFile(std::shared_ptr<ri_file> content, int64_t start, int64_t length);
  ~FramedRIFile() override;

  // Reads up to the frame's end; at or past it nothing and no error.
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  // To the frame's first byte.
  void Rewind() override;
  // The frame's length.
  int64_t Size() override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;

  int64_t Start() const { return start_; }

 private:
  using Base = FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>>;

  // True when the content position lies within [start, start + length].
  bool InFrame(int64_t content_position) const;
  // The frame position of a content position.
  int64_t ToFrame(int64_t content_position) const;

  int64_t start_;   // the frame's offset in the content
  int64_t length_;  // the frame's length
};

// Makes a frame file over `content` for the frame `info` describes, placed
// at the frame's first byte. The description is asked for the length, then
// the offset; when it throws (Common::Error), the exception leaves here and
// `content` stays with the caller. Otherwise `content` is taken over (left
// empty).
std::unique_ptr<FramedRIFile> CreateFramedRIFile(std::unique_ptr<ri_file>& content,
                                                 FrameInfo& info);

// The image frame, wrapped so that it answers the volume query "GVIN" as one
// volume (OVIoctlSupport). Throws Common::Error when the frame cannot be
// located; `content` then stays with the caller.
std::unique_ptr<ri_file> OpenImageFrame(std::unique_ptr<ri_file>& content);
// The journal frame and the online metadata frame; throw as OpenImageFrame.
std::unique_ptr<ri_file> OpenJournalFrame(std::unique_ptr<ri_file>& content);
std::unique_ptr<ri_file> OpenOnlineMetaFrame(std::unique_ptr<ri_file>& content);

}  // namespace Backup::Online
