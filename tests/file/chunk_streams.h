// In-memory chunk sink and source for the backup and restore tests: the
// sink records every chunk with its kind and the buffers written to it; the
// source hands a list of chunks back, and can fail after a given number.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/backup.h"
#include "file/memory_file.h"

struct RecordedChunk {
  uint8_t kind = 0;
  std::string payload;
  int writes = 0;  // Write calls, empty ones included
};

class MemoryChunkSink : public ChunkSink {
 public:
  std::vector<RecordedChunk> chunks;
  int fail_at_chunk = -1;  // CreateChunk of this index fails

  std::unique_ptr<ChunkWriter> CreateChunk(uint8_t kind) override {
    if (static_cast<int>(chunks.size()) == fail_at_chunk) {
      SetFileError(kFileWriteError, OV_PLACE("CreateChunk"));
      return nullptr;
    }
    chunks.push_back({kind, {}, 0});
    return std::make_unique<Writer>(*this, chunks.size() - 1);
  }

  std::vector<uint8_t> Kinds() const {
    std::vector<uint8_t> kinds;
    for (const auto& c : chunks) kinds.push_back(c.kind);
    return kinds;
  }
  const RecordedChunk* Find(uint8_t kind) const {
    for (const auto& c : chunks)
      if (c.kind == kind) return &c;
    return nullptr;
  }

 private:
  struct Buffer : ChunkBuffer {
    std::vector<unsigned char> storage;
  };
  class Writer : public ChunkWriter {
   public:
    Writer(MemoryChunkSink& sink, size_t index) : sink_(sink), index_(index) {}
    std::unique_ptr<ChunkBuffer> Allocate(uint64_t size) override {
      auto buffer = std::make_unique<Buffer>();
      // A header room in front, as a framing writer would keep.
      buffer->storage.resize(size + 8);
      buffer->data = buffer->storage.data();
      buffer->offset = 8;
      buffer->length = size;
      return buffer;
    }
    void Write(std::unique_ptr<ChunkBuffer>& buffer) override {
      RecordedChunk& chunk = sink_.chunks[index_];
      chunk.payload.append(reinterpret_cast<const char*>(buffer->data + buffer->offset),
                           buffer->length);
      ++chunk.writes;
    }

   private:
    MemoryChunkSink& sink_;
    size_t index_;
  };
};

class MemoryChunkSource : public ChunkSource {
 public:
  std::vector<RecordedChunk> chunks;
  size_t next = 0;
  int fail_after = -1;  // after this many chunks the source reports a read error

  explicit MemoryChunkSource(std::vector<RecordedChunk> list = {}) : chunks(std::move(list)) {}

  std::unique_ptr<i_file> NextChunk(uint8_t& kind) override {
    if (fail_after >= 0 && static_cast<int>(next) == fail_after) {
      SetFileError(kFileReadError, OV_PLACE("NextChunk"));
      return nullptr;
    }
    if (next == chunks.size()) return nullptr;
    const RecordedChunk& chunk = chunks[next++];
    kind = chunk.kind;
    std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
    Write(*file, chunk.payload.data(), chunk.payload.size());
    file->Seek(0);
    return file;
  }
};

class RecordingCallbacks : public BackupCallbacks {
 public:
  std::vector<uint64_t> progress;
  int cancel_after_checks = -1;  // IsCanceled answers true from this call on
  int checks = 0;
  int answer = 2;
  int questions = 0;
  Common::ErrorCode asked = 0;

  void Progress(uint64_t bytes) override { progress.push_back(bytes); }
  bool IsCanceled() override { return cancel_after_checks >= 0 && checks++ >= cancel_after_checks; }
  int Ask(const Common::Error& error, const WString&) override {
    ++questions;
    asked = error.Code();
    return answer;
  }
};

// Restores `name` into `dir` from `chunks`, the source failing after
// `fail_after` chunks when that is not -1; returns the error `dir` kept.
inline Common::Error RestoreChunks(file_object& dir, const char16_t* name,
                                   std::vector<RecordedChunk> chunks,
                                   BackupCallbacks* callbacks = nullptr, uint32_t flags = 0,
                                   int fail_after = -1) {
  MemoryChunkSource source(std::move(chunks));
  source.fail_after = fail_after;
  BackupRequest request;
  request.code = IoctlCode::RSTR;
  request.streams.source = &source;
  request.streams.callbacks = callbacks;
  request.streams.flags = flags;
  request.name = name;
  dir.IOCTL(&request);
  return dir.TakeError();
}

// Little-endian bytes for hand-built payloads.
inline std::string Le16(uint16_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}
inline std::string Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16));
}
inline std::string Le64(uint64_t v) {
  return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}
