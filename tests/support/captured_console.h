// Console output of the code under test, read back as text: the code writes
// to a FILE* stream the test hands it (an unnamed temporary file).
#pragma once

#include <cstdio>
#include <string>

#include "tool/console.h"

namespace TestSupport {

// One stream, read back whole.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return file_; }
  // Everything written so far.
  std::string Text() const;

 private:
  std::FILE* file_;
};

// The transfer tool's console with both streams captured.
struct CapturedConsole {
  CapturedConsole() : console{out_.get(), err_.get()} {}
  std::string Out() const { return out_.Text(); }
  std::string Err() const { return err_.Text(); }

 private:
  CapturedStream out_;
  CapturedStream err_;

 public:
  Tool::Console console;  // hand this to the code under test
};

}  // namespace TestSupport
