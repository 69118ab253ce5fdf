// A local file given to the image builders as a source that holds only its
// path and size until its bytes are needed: the descriptor is opened at the
// first read and closed as soon as the file's bytes have been delivered or
// it is rewound. A session or FAT image of many thousands of files thus
// holds one of them open at a time, however many were added, and an error
// of any one of them names it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file.h"

class DeferredSourceFile : public si_file {
 public:
  // Checks that `path` opens for reading and takes its size (a block
  // device's from the device), closing it again; null with `error` set (naming the path) when it
  // does not open.
  static std::unique_ptr<DeferredSourceFile> Open(const std::string& path, Common::Error* error);
  ~DeferredSourceFile() override;

  // Delivers at most the size taken at Open; a file that has shrunk since
  // stores 0x40002 naming it.
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  // Back to the start; the descriptor is closed until the next read.
  void Rewind() override;
  int64_t Size() override { return size_; }

  const std::string& Path() const { return path_; }

 private:
  DeferredSourceFile(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  void Close();

  std::string path_;
  int64_t size_;
  int64_t position_ = 0;
  int fd_ = -1;
};
