// A scripted rio_file for the file-layer tests: content in memory, counts of
// the calls that reached it, and failures on request.
#pragma once

#include <string.h>

#include <string>

#include "file/file.h"

class FakeFile : public rio_file {
 public:
  std::string content;
  int64_t position = 0;
  int calls = 0;                 // every operation that reached the file
  bool fail_read = false;        // Read stores 0x40001
  uint64_t write_limit = ~0ull;  // Write accepts at most this many bytes per call
  bool* destroyed = nullptr;     // set on destruction

  ~FakeFile() override {
    if (destroyed) *destroyed = true;
  }
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    ++calls;
    count = 0;
    if (InError()) return;
    if (fail_read) {
      SetFileError(kFileReadError, OV_PLACE("Read"));
      return;
    }
    if (position >= static_cast<int64_t>(content.size())) return;
    uint64_t n = std::min<uint64_t>(size, content.size() - position);
    memcpy(buffer, content.data() + position, n);
    position += n;
    count = n;
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    ++calls;
    count = 0;
    if (InError()) return;
    uint64_t n = std::min(size, write_limit);
    if (content.size() < position + n) content.resize(position + n);
    memcpy(content.data() + position, data, n);
    position += n;
    count = n;
  }
  void Flush() override { ++calls; }
  int64_t Seek(int64_t p) override {
    ++calls;
    return position = p;
  }
  int64_t SeekRel(int64_t d) override {
    ++calls;
    return position += d;
  }
  int64_t SeekEnd(int64_t d) override {
    ++calls;
    return position = static_cast<int64_t>(content.size()) + d;
  }
  void Truncate(int64_t size) override {
    ++calls;
    if (InError()) return;
    content.resize(size);
  }
};
