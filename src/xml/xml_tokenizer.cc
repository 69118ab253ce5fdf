// The text XML scanner: states, look-ahead over a refilled buffer, and line
// and column counting.
#include "xml/xml_tokenizer.h"

#include <cstring>

#include "xml/xml_utf8.h"

namespace {

// The first read asks for the magic's four bytes only, so that binary XML
// can be handed over with the file standing right after them.
constexpr size_t kMagicSize = 4;
constexpr size_t kReadSize = 1024;

bool IsSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
int DigitValue(unsigned char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

xml_tokenizer::xml_tokenizer(i_file& file) : file_(file) {
  Next();
}

void xml_tokenizer::Refill() {
  if (at_end_) return;
  // Bytes before the token are done with; positions move with the data.
  if (token_start_ > 0) {
    buffer_.erase(0, token_start_);
    pos_ -= token_start_;
    token_start_ = 0;
  }
  size_t want = kReadSize;
  if (state_ == kStartOfInput) want = buffer_.size() < kMagicSize ? kMagicSize - buffer_.size() : 1;
  size_t old = buffer_.size();
  buffer_.resize(old + want);
  uint64_t count = 0;
  file_.Read(buffer_.data() + old, want, count);
  if (count > want) count = want;
  buffer_.resize(old + count);
  if (count == 0) {
    at_end_ = true;
    buffer_.push_back('\0');
  }
}

unsigned char xml_tokenizer::Peek(size_t ahead) {
  while (pos_ + ahead >= buffer_.size()) {
    if (at_end_) return 0;
    Refill();
  }
  return static_cast<unsigned char>(buffer_[pos_ + ahead]);
}

bool xml_tokenizer::EndAt(size_t ahead) {
  return Peek(ahead) == 0 && at_end_ && pos_ + ahead + 1 == buffer_.size();
}

void xml_tokenizer::StartToken() {
  for (size_t i = token_start_; i < pos_; ++i) {
    unsigned char c = static_cast<unsigned char>(buffer_[i]);
    if (c == '\t') {
      column_ = (column_ | 7) + 1;
    } else if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
  token_start_ = pos_;
}

bool xml_tokenizer::Token(xml_token_kind kind) {
  kind_ = kind;
  return true;
}

bool xml_tokenizer::Error() {
  return Token(xt_error);
}

void xml_tokenizer::BeginText() {
  kind_ = xt_text;
  text_.clear();
  if (space_mode_ == kSpacePending) text_.push_back(u' ');
  space_mode_ = kAfterText;
}

void xml_tokenizer::Next() {
  if (finished_) return;
  name_.clear();
  text_.clear();
  for (;;) {
    StartToken();
    bool produced = false;
    switch (state_) {
      case kStartOfInput:
        produced = ScanStartOfInput();
        break;
      case kContent:
        produced = ScanContent();
        break;
      case kCData:
        produced = ScanCData();
        break;
      case kTag:
        produced = ScanTag();
        break;
      case kDoubleQuoted:
        produced = ScanAttributeValue('"');
        break;
      case kSingleQuoted:
        produced = ScanAttributeValue('\'');
        break;
      case kComment:
        produced = ScanSkipped('-', '-', 3);
        break;
      case kProcessingInstruction:
        produced = ScanSkipped('?', 0, 2);
        break;
    }
    if (produced) break;
  }
  finished_ = kind_ == xt_end || kind_ == xt_error;
}

bool xml_tokenizer::ScanStartOfInput() {
  if (Peek(0) == 'B' && Peek(1) == 'X' && Peek(2) == 'M' && Peek(3) == 'L') {
    pos_ += 4;
    state_ = kContent;  // nothing more is scanned; the binary reader takes over
    return Token(xt_binary_magic);
  }
  if (Peek(0) == 0xEF && Peek(1) == 0xBB && Peek(2) == 0xBF) pos_ += 3;
  state_ = kContent;
  return false;
}

bool xml_tokenizer::ScanContent() {
  unsigned char c = Peek(0);
  if (IsSpace(c)) {
    ++pos_;
    if (space_mode_ == kAfterText) space_mode_ = kSpacePending;
    return false;
  }
  if (c == 0 && EndAt(0)) return Token(xt_end);
  if (c < 0x20) return Error();
  if (c == '&') return ScanReference();
  if (c != '<') return ScanRun([](unsigned char b) { return b <= 0x20 || b == '&' || b == '<'; });

  unsigned char c1 = Peek(1);
  if (c1 == '!') {
    if (Peek(2) == '-' && Peek(3) == '-') {
      pos_ += 4;
      state_ = kComment;
      return false;
    }
    static const char kCDataOpener[] = "<![CDATA[";
    for (size_t i = 2; i < sizeof kCDataOpener - 1; ++i)
      if (Peek(i) != static_cast<unsigned char>(kCDataOpener[i])) return Error();  // a DOCTYPE too
    if (space_mode_ == kSpacePending) {
      BeginText();  // the section is scanned again on the next call
      return true;
    }
    space_mode_ = kAfterText;
    pos_ += sizeof kCDataOpener - 1;
    state_ = kCData;
    return false;
  }
  if (c1 == '?') {
    pos_ += 2;
    state_ = kProcessingInstruction;
    return false;
  }
  if (c1 == '/') {
    if (!IsNameStart(Peek(2))) return Error();
    ScanName(2);
    state_ = kTag;
    space_mode_ = kAfterText;  // a pending space before an end tag is dropped
    return Token(xt_end_tag);
  }
  if (!IsNameStart(c1)) return Error();
  if (space_mode_ == kSpacePending) {
    BeginText();  // the tag is scanned again on the next call
    return true;
  }
  ScanName(1);
  state_ = kTag;
  space_mode_ = kAfterMarkup;
  return Token(xt_start_tag);
}

bool xml_tokenizer::ScanCData() {
  unsigned char c = Peek(0);
  if (c == '\t' || c == '\n') {
    ++pos_;
    BeginText();
    text_.push_back(c);
    return true;
  }
  if (c == '\r') {
    ++pos_;
    return false;
  }
  if (c == 0 && EndAt(0)) return Token(xt_end);
  if (c < 0x20) return Error();
  if (c == ']') {
    if (Peek(1) == ']' && Peek(2) == '>') {
      pos_ += 3;
      state_ = kContent;
      BeginText();  // an empty text ends the section
      return true;
    }
    ++pos_;
    BeginText();
    text_.push_back(u']');
    return true;
  }
  return ScanRun([](unsigned char b) { return b < 0x20 || b == ']'; });
}

bool xml_tokenizer::ScanTag() {
  unsigned char c = Peek(0);
  if (IsSpace(c)) {
    ++pos_;
    return false;
  }
  if (c == '/') {
    if (Peek(1) != '>') return Error();
    pos_ += 2;
    state_ = kContent;
    space_mode_ = kAfterText;
    return Token(xt_empty_tag_close);
  }
  if (c == '>') {
    ++pos_;
    state_ = kContent;  // the space mode stays: after markup for a start tag
    return Token(xt_tag_close);
  }
  if (IsNameStart(c)) {
    ScanName(0);
    return Token(xt_attribute_name);
  }
  if (c == '=') {
    size_t i = 1;
    while (IsSpace(Peek(i))) ++i;
    unsigned char quote = Peek(i);
    if (quote != '"' && quote != '\'') return Error();
    pos_ += i + 1;
    state_ = quote == '"' ? kDoubleQuoted : kSingleQuoted;
    space_mode_ = kAfterMarkup;
    return Token(xt_attribute_value);
  }
  return Error();
}

bool xml_tokenizer::ScanAttributeValue(unsigned char quote) {
  unsigned char c = Peek(0);
  if (IsSpace(c)) {
    ++pos_;
    if (space_mode_ == kAfterText) space_mode_ = kSpacePending;
    return false;
  }
  if (c == quote) {
    ++pos_;
    state_ = kTag;
    space_mode_ = kAfterMarkup;  // a pending space before the quote is dropped
    return false;
  }
  if (c < 0x20 || c == '<') return Error();
  if (c == '&') return ScanReference();
  return ScanRun(
      [quote](unsigned char b) { return b <= 0x20 || b == '&' || b == '<' || b == quote; });
}

// Comments and processing instructions: skipped up to their closer
// ("-->" or "?>"), any byte but controls allowed, no UTF-8 check.
bool xml_tokenizer::ScanSkipped(unsigned char first, unsigned char second, size_t closer_length) {
  const size_t entry = pos_;
  for (;;) {
    // Skip plain bytes in one stretch; the buffer always ends in a byte
    // that stops this loop once the input has ended.
    while (pos_ < buffer_.size()) {
      unsigned char b = static_cast<unsigned char>(buffer_[pos_]);
      if (b == first || b < 0x20) break;
      ++pos_;
    }
    // At the end of what was read: let the caller start a new token here so
    // the bytes skipped so far can be dropped before reading on.
    if (pos_ >= buffer_.size() && pos_ > entry && !at_end_) return false;
    unsigned char c = Peek(0);
    if (c == first) {
      bool closes = closer_length == 3 ? Peek(1) == second && Peek(2) == '>' : Peek(1) == '>';
      if (closes) {
        pos_ += closer_length;
        state_ = kContent;
        return false;
      }
      ++pos_;
      continue;
    }
    if (c == 0 && EndAt(0)) return Token(xt_end);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      StartToken();  // report the offending byte itself
      return Error();
    }
    ++pos_;  // a tab, line feed or carriage return
  }
}

bool xml_tokenizer::ScanReference() {
  uint32_t code_point = 0;
  size_t length = 0;  // bytes of the reference including "&" and ";"
  if (Peek(1) == '#') {
    bool hex = Peek(2) == 'x';
    size_t i = hex ? 3 : 2;
    size_t digits = 0;
    for (;; ++i, ++digits) {
      int d = DigitValue(Peek(i), hex);
      if (d < 0) break;
      code_point = code_point * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (code_point > 0x10FFFF) return Error();  // also keeps the sum from overflowing
    }
    if (digits == 0 || Peek(i) != ';') return Error();
    length = i + 1;
  } else {
    static const struct {
      const char* name;
      char16_t value;
    } kEntities[] = {
        {"lt;", u'<'}, {"gt;", u'>'}, {"amp;", u'&'}, {"quot;", u'"'}, {"apos;", u'\''}};
    for (const auto& e : kEntities) {
      size_t n = std::strlen(e.name);
      size_t i = 0;
      while (i < n && Peek(1 + i) == static_cast<unsigned char>(e.name[i])) ++i;
      if (i == n) {
        code_point = e.value;
        length = n + 1;
        break;
      }
    }
    if (length == 0) return Error();
  }
  pos_ += length;
  BeginText();
  xml_utf8::AppendUtf16(text_, code_point);
  return true;
}

template <typename Stop>
bool xml_tokenizer::ScanRun(Stop stop) {
  size_t end = pos_;
  for (;;) {
    while (end < buffer_.size() && !stop(static_cast<unsigned char>(buffer_[end]))) ++end;
    if (end < buffer_.size() || at_end_) break;
    size_t offset = end - pos_;
    Refill();  // may move the data; the run is kept from the token start
    end = pos_ + offset;
  }
  BeginText();
  size_t bad = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
  if (!xml_utf8::DecodeRun(bytes, end - pos_, text_, bad)) {
    // Point at the offending sequence; a run holds no tab or line feed.
    column_ += static_cast<uint32_t>(bad);
    return Error();
  }
  pos_ = end;
  return true;
}

void xml_tokenizer::ScanName(size_t skip) {
  size_t i = skip;
  while (IsNameChar(Peek(i))) ++i;
  name_.assign(buffer_, pos_ + skip, i - skip);
  pos_ += i;
}
