// Console output read back as text.
#include "support/captured_console.h"

namespace TestSupport {

CapturedStream::CapturedStream() : file_(std::tmpfile()) {}

CapturedStream::~CapturedStream() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string CapturedStream::Text() const {
  std::string text;
  if (file_ == nullptr) return text;
  std::fflush(file_);
  std::rewind(file_);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
  // Later writes go on at the end.
  std::fseek(file_, 0, SEEK_END);
  return text;
}

}  // namespace TestSupport
