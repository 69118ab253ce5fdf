// The archive appender: a reader and a buffered writer of one set.
#include "archive/archive_appender.h"

#include <new>

#include "archive/file_writer.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Joins a reader and a buffered writer of one archive set in a single object and builds it for a
// named set. Reads and positioning run in the reader half; writes and flushes first release the
// reader's volumes and reset its positions, then run in the writer half. InitArchive is where the
// halves meet: once the reader has found the set, the writer gets this same object as its reader.
// The factory gives the writer's space and the two reader spaces a directory object each, and
// hands back either the finished object or null.
constexpr int64_t kAppenderChunk = 0x400000;

}  // namespace

MultiFileArchiveAppender::MultiFileArchiveAppender(std::unique_ptr<ReaderFileSpace> readerSpace,
                                                   const char16_t* name,
                                                   ArchiveWriterParams& params)
    : MultiFileArchiveWriter(params, nullptr),
      MultiFileArchiveReader(std::move(readerSpace), name, nullptr) {}

MultiFileArchiveAppender::~MultiFileArchiveAppender() = default;

void MultiFileArchiveAppender::Read(void* buffer, uint64_t size, uint64_t& count) {
  MultiFileArchiveReader::Read(buffer, size, count);
}

// SetReader is left out after a failed start, so the writer is never attached to a set the reader
// could not open.
void MultiFileArchiveAppender::InitArchive(bool searchLast) {
  MultiFileArchiveReader::InitArchive(searchLast);
  if (!InError()) SetReader(*this);
}

int64_t MultiFileArchiveAppender::Size() {
  return MultiFileArchiveReader::Size();
}

int64_t MultiFileArchiveAppender::Seek(int64_t position) {
  return MultiFileArchiveReader::Seek(position);
}

int64_t MultiFileArchiveAppender::SeekRel(int64_t delta) {
  return MultiFileArchiveReader::SeekRel(delta);
}

int64_t MultiFileArchiveAppender::SeekEnd(int64_t delta) {
  return MultiFileArchiveReader::SeekEnd(delta);
}

void MultiFileArchiveAppender::IOCTL(IoctlRequest* request) {
  if (InError()) {
    // The writer answers "EJCT" and "SPLT" even then.
    MultiFileArchiveWriter::IOCTL(request);
    return;
  }
  // The object was not in error before this call, so kFileNotSupported after it is the reader's
  // answer to this request. Only that code is cleared and the request offered to the writer;
  // success or another error is final.
  MultiFileArchiveReader::IOCTL(request);
  if (error.Code() != kFileNotSupported) return;
  error = Common::NoError();
  MultiFileArchiveWriter::IOCTL(request);
}

void MultiFileArchiveAppender::Write(const void* data, uint64_t size, uint64_t& count) {
  ReleaseAllVolumes();
  ResetPositions();
  MultiFileArchiveWriter::Write(data, size, count);
}

void MultiFileArchiveAppender::Flush() {
  ReleaseAllVolumes();
  ResetPositions();
  MultiFileArchiveWriter::Flush();
}

// The length is ignored. The error stays set, so until it is taken IOCTL asks the writer alone.
void MultiFileArchiveAppender::Truncate(int64_t) {
  SetFileError(kFileNotSupported, OV_PLACE("Truncate"));
}

// ArchiveBase is a virtual base, so it is built once, here, with the callback. What the base
// classes' own constructors would pass to their virtual bases is skipped.
MultiFileArchiveBufferedAppender::MultiFileArchiveBufferedAppender(
    ArchiveWriterParams& params, std::unique_ptr<VolumeRequestCallback> callback,
    std::unique_ptr<ReaderFileSpace> readerSpace,
    std::unique_ptr<ReaderFileSpace> writerReaderSpace)
    : ArchiveBase(std::move(callback)),
      MultiFileArchiveWriter(params, nullptr),
      MultiFileArchiveAppender(std::move(readerSpace), params.name, params),
      MultiFileArchiveBufferedWriter(std::move(writerReaderSpace), params) {}

MultiFileArchiveBufferedAppender::~MultiFileArchiveBufferedAppender() = default;

std::unique_ptr<MultiFileArchiveBufferedAppender> CreateMultiFileArchiveImpl(
    i_dir* directory, const char16_t* name, std::unique_ptr<VolumeRequestCallback> callback,
    const ArchiveWriterOptions& options, Common::Error& error) {
  std::unique_ptr<i_dir> target(directory != nullptr ? directory->OpenDir(u".") : nullptr);
  // Both pointers name one object until target lets go of it; without the release it would be
  // deleted twice. If the directory is not a rio_dir, writable is null and target deletes it.
  std::unique_ptr<rio_dir> writable(dynamic_cast<rio_dir*>(target.get()));
  if (writable != nullptr) target.release();
  std::unique_ptr<ExtendedFileSpace> space = CreateRoFileSpaceWrapper(std::move(writable), options);
  if (space == nullptr || name == nullptr) {
    error = MakeFileError(kFileNoMemory, OV_PLACE("CreateMultiFileArchiveImpl"));
    return nullptr;
  }
  const char16_t* spaceName = name;
  space->OpenDirOfFile(spaceName);
  if (space->InError()) {
    error = space->TakeError();
    return nullptr;
  }
  auto readerSpace =
      std::make_unique<ReaderFileSpace>(std::unique_ptr<i_dir>(directory->OpenDir(u".")));
  const char16_t* here = u".";
  const char16_t* volumeName = name;
  readerSpace->MoveTo(here);
  readerSpace->MoveTo(volumeName);
  // A failed move does not stop the creation: its error is dropped here.
  readerSpace->TakeError();
  // Opened from where the reader space stands after its moves, so both reader spaces look at the
  // same directory.
  std::unique_ptr<i_dir> again(readerSpace->baseDir != nullptr ? readerSpace->baseDir->OpenDir(u".")
                                                               : nullptr);
  auto writerReaderSpace = std::make_unique<ReaderFileSpace>(std::move(again));
  here = u".";
  writerReaderSpace->MoveTo(here);
  writerReaderSpace->TakeError();
  ArchiveWriterParams params;
  params.space = std::move(space);
  params.name = volumeName;
  params.firstVolumeInPlace = options.firstVolumeInPlace != 0;
  params.chunkSize = kAppenderChunk;
  std::unique_ptr<MultiFileArchiveBufferedAppender> appender(
      new (std::nothrow) MultiFileArchiveBufferedAppender(
          params, std::move(callback), std::move(readerSpace), std::move(writerReaderSpace)));
  if (appender == nullptr) {
    error = MakeFileError(kFileNoMemory, OV_PLACE("CreateMultiFileArchiveImpl"));
    return nullptr;
  }
  error = Common::NoError();
  return appender;
}

std::unique_ptr<rio_file> CreateMultiFileArchiveAppender(
    i_dir* directory, const char16_t* name, std::unique_ptr<VolumeRequestCallback> callback,
    const ArchiveWriterOptions& options) {
  Common::Error dropped;
  std::unique_ptr<MultiFileArchiveBufferedAppender> appender =
      CreateMultiFileArchiveImpl(directory, name, std::move(callback), options, dropped);
  if (appender == nullptr) return nullptr;
  // Going through MultiFileArchiveWriter picks that base's rio_file as the part handed out.
  MultiFileArchiveWriter* writer = appender.release();
  return std::unique_ptr<rio_file>(static_cast<rio_file*>(writer));
}

}  // namespace backupmedia
