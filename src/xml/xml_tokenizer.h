// xml_tokenizer: the scanner of text XML behind xml_load. It reads the file
// in pieces, keeps only the bytes from the current token on, and hands the
// element parser one token at a time: tags, attribute names and values, and
// pieces of character data with whitespace already normalised.
//
// Whitespace rules, which the text writer relies on: whitespace right after
// markup is dropped, a whitespace run between character data and what
// follows becomes one space, and whitespace before an end tag or a closing
// quote is dropped. References and CDATA sections keep their characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wstring.h"
#include "file/file.h"

enum xml_token_kind : uint32_t {
  xt_end = 0,              // end of input where input may end
  xt_error = 1,            // anything the scanner rejects
  xt_start_tag = 2,        // "<" and a name
  xt_tag_close = 3,        // ">" of a start or end tag
  xt_empty_tag_close = 4,  // "/>"
  xt_end_tag = 5,          // "</" and a name
  xt_attribute_name = 6,   // a name inside a start tag
  xt_attribute_value = 7,  // "=", optional whitespace and an opening quote
  xt_text = 8,             // one piece of character data
  xt_binary_magic = 9,     // "BXML" as the first four bytes of the input
};

class xml_tokenizer {
 public:
  // Scans the first token. The file is not owned.
  explicit xml_tokenizer(i_file& file);
  xml_tokenizer(const xml_tokenizer&) = delete;
  xml_tokenizer& operator=(const xml_tokenizer&) = delete;

  // Scans the next token. After xt_end or xt_error the token stays.
  void Next();

  xml_token_kind kind() const { return kind_; }
  // The element or attribute name of a tag token.
  const std::string& name() const { return name_; }
  // The text of a xt_text token.
  const WString& text() const { return text_; }
  // Where the current token starts: line from 1, column from 1.
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_ + 1; }

 private:
  enum State : int {
    kStartOfInput = 0,
    kContent = 1,
    kCData = 2,
    kTag = 3,
    kDoubleQuoted = 4,
    kSingleQuoted = 5,
    kComment = 6,
    kProcessingInstruction = 7,
  };
  enum SpaceMode : int { kAfterText = 0, kSpacePending = 1, kAfterMarkup = 2 };

  // Each returns true when it produced a token, false when it only skipped
  // input and scanning goes on.
  bool ScanStartOfInput();
  bool ScanContent();
  bool ScanCData();
  bool ScanTag();
  bool ScanAttributeValue(unsigned char quote);
  bool ScanSkipped(unsigned char first, unsigned char second, size_t closer_length);

  bool ScanReference();
  // A run from the scan position up to the first byte for which `stop`
  // holds (the end of input always stops it), decoded into a text token.
  template <typename Stop>
  bool ScanRun(Stop stop);
  void ScanName(size_t skip);
  bool Error();
  bool Token(xml_token_kind kind);
  // Starts a text token: one space first when a space is pending.
  void BeginText();

  // The byte `ahead` bytes past the scan position, reading more input as
  // needed; 0 past the end of input.
  unsigned char Peek(size_t ahead);
  // True when the byte `ahead` past the scan position is the NUL that marks
  // the end of input.
  bool EndAt(size_t ahead);
  void Refill();
  // Counts lines and columns up to the scan position and starts the token there.
  void StartToken();

  i_file& file_;
  State state_ = kStartOfInput;
  SpaceMode space_mode_ = kAfterMarkup;
  bool at_end_ = false;
  bool finished_ = false;  // xt_end or xt_error was produced
  uint32_t line_ = 1;
  uint32_t column_ = 0;
  std::string buffer_;
  size_t token_start_ = 0;
  size_t pos_ = 0;
  xml_token_kind kind_ = xt_end;
  std::string name_;
  WString text_;
};
