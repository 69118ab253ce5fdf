// The archive appender: one object that is at the same time a reader and a
// buffered writer of the same set of volume files, sharing one volume list,
// set id and callback. Writes and the final flush go to the writer half;
// reads and positioning to the reader half, whose volume positions follow
// the list the writer extends. Opened on an existing set (InitArchive
// through the reader interface, before the first write), the writer
// continues after its last volume. The writer factory uses it for targets
// that are FTP locations.
#pragma once

#include <memory>

#include "archive/archive_reader.h"
#include "archive/buffered_writer.h"
#include "archive/file_space.h"

namespace backupmedia {

class MultiFileArchiveAppender : public MultiFileArchiveReader,
                                 public virtual MultiFileArchiveWriter {
 public:
  // The reader half over `readerSpace`; the writer half is built from
  // `params` by the most derived class.
  MultiFileArchiveAppender(std::unique_ptr<ReaderFileSpace> readerSpace, const char16_t* name,
                           ArchiveWriterParams& params);
  ~MultiFileArchiveAppender() override;

  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  // The reader's, then the writer continues the set found.
  void InitArchive(bool searchLast) override;
  int64_t Size() override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t delta) override;
  int64_t SeekEnd(int64_t delta) override;
  // The reader's codes, then the writer's.
  void IOCTL(IoctlRequest* request) override;
  // The reader closes its volumes first.
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  void Flush() override;
  // Always 0x4000E (kFileNotSupported).
  void Truncate(int64_t length) override;
};

class MultiFileArchiveBufferedAppender : public MultiFileArchiveAppender,
                                         public MultiFileArchiveBufferedWriter {
 public:
  MultiFileArchiveBufferedAppender(ArchiveWriterParams& params,
                                   std::unique_ptr<VolumeRequestCallback> callback,
                                   std::unique_ptr<ReaderFileSpace> readerSpace,
                                   std::unique_ptr<ReaderFileSpace> writerReaderSpace);
  ~MultiFileArchiveBufferedAppender() override;
};

// Builds the buffered appender for `name` below `directory`; it owns the
// callback in every case. Null with the reason in `error`.
std::unique_ptr<MultiFileArchiveBufferedAppender> CreateMultiFileArchiveImpl(
    i_dir* directory, const char16_t* name, std::unique_ptr<VolumeRequestCallback> callback,
    const ArchiveWriterOptions& options, Common::Error& error);

// The same, seen as its writer; null on failure (the reason is dropped).
std::unique_ptr<rio_file> CreateMultiFileArchiveAppender(
    i_dir* directory, const char16_t* name, std::unique_ptr<VolumeRequestCallback> callback,
    const ArchiveWriterOptions& options);

}  // namespace backupmedia
