// Binary XML input: the version 1 and version 2 element readers over a
// bounded read-ahead, and the tree builder.
#include "xml/bxml_reader.h"

#include <algorithm>

#include "common/text_conversion.h"
#include "xml/bxml_format.h"

namespace {

// The read-ahead asks the file for this much at a time, so a declared
// length costs memory only as far as the stream really holds bytes.
constexpr size_t kReadAhead = 64 * 1024;

}  // namespace

// Both destructors are defined here, out of line, and are virtual, so deleting a reader or an
// event receiver through its base class destroys the whole object.
xml_reader_interface::~xml_reader_interface() = default;
xml_reader_core::~xml_reader_core() = default;

// --- tree builder ---

void binary_reader::BeginDocument() {
  // A version 1 read that fails sends no EndElement for the elements still open, so the stack can
  // be left filled. Clearing it makes the next document start with a new root.
  stack_.clear();
}

// Ownership goes to the parent, or to the holder for the root, while the stack keeps plain
// pointers. The raw pointer is taken first because the unique_ptr is empty after the move.
void binary_reader::StartElement(const std::string& name) {
  auto element = std::make_unique<xml_element>(name);
  xml_element* raw = element.get();
  if (stack_.empty())
    holder_ = std::move(element);
  else
    stack_.back()->InsertChild(xml_element::kEnd, std::move(element));
  stack_.push_back(raw);
}

void binary_reader::EndElement() {
  if (!stack_.empty()) stack_.pop_back();
}

void binary_reader::Attribute(const std::string& name, const WString& value) {
  if (!stack_.empty()) stack_.back()->attributes.emplace(name, value);  // first value wins
}

void binary_reader::Text(const WString& text) {
  if (!stack_.empty()) stack_.back()->texts.back() += text;
}

// --- byte access ---

bool xml_reader_core::Fill() {
  // Called only when all buffered bytes are used up, so the erase empties the buffer and it never
  // holds more than one read-ahead.
  if (file_.InError()) return false;
  buffered_.erase(0, next_);
  next_ = 0;
  size_t old = buffered_.size();
  buffered_.resize(old + kReadAhead);
  uint64_t count = 0;
  file_.Read(buffered_.data() + old, kReadAhead, count);
  // A count above the request cannot be right and is treated as nothing read, so the resize below
  // cannot add bytes that were never delivered.
  if (count > kReadAhead) count = 0;
  buffered_.resize(old + count);
  // A read of nothing without an error is the end of the stream. Storing it as an error is what
  // ends the loops that test Failed().
  if (count == 0 && !file_.InError())
    file_.SetFileError(kFileEndOfFile, OV_PLACE("xml_reader_core::ReadBytes"));
  return count != 0;
}

// The 0 returned on failure looks like a real byte, so callers have to test Failed() before using
// it.
unsigned char xml_reader_core::ReadByte() {
  if (next_ == buffered_.size() && !Fill()) return 0;
  return static_cast<unsigned char>(buffered_[next_++]);
}

void xml_reader_core::Corrupt(const Common::ErrorPlace& place) {
  if (!file_.InError()) file_.SetFileError(kFileCorrupted, place);
}

// For example, AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. Longer forms than needed are
// accepted: 80 00 reads as 0.
uint32_t xml_reader_core::ReadVarint() {
  uint32_t value = 0;
  for (size_t i = 0; i < bxml::kMaxVarintBytes; ++i) {
    if (Failed()) return value;
    unsigned char b = ReadByte();
    if (Failed()) return value;
    // The fifth byte carries the top four bits of 32; more would not fit.
    if (i == bxml::kMaxVarintBytes - 1 && b > 0x0F) break;
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  // Reached only through the break above. A fifth byte with its continuation bit set is also above
  // 0x0F, so a sixth byte is never asked for.
  Corrupt(OV_PLACE("xml_reader_core::ReadVarint"));
  return value;
}

// Length 0 returns without touching the file. On a failure the result is shorter than asked, which
// the caller can tell only by Failed().
std::string xml_reader_core::ReadBytes(uint32_t length) {
  std::string out;
  size_t left = length;
  while (left > 0 && !Failed()) {
    if (next_ == buffered_.size() && !Fill()) break;
    size_t n = std::min(left, buffered_.size() - next_);
    out.append(buffered_, next_, n);
    next_ += n;
    left -= n;
  }
  return out;
}

WString xml_reader_core::ReadUtf8(uint32_t length) {
  std::string bytes = ReadBytes(length);
  WString text;
  // Invalid bytes come out as replacement characters and a zero byte ends
  // the text; neither fails the load.
  Common::Utf8ToWide(text, bytes.data(), bytes.size());
  return text;
}

WString xml_reader_core::ReadString() {
  uint32_t length = ReadVarint();
  if (Failed()) return WString();
  return ReadUtf8(length);
}

// An id needs no particular order: one not yet in the table is followed by its definition. With 00
// 03 6C 6F 67, id 0 becomes "log" in version 1, and a later 00 alone means "log" again.
bool xml_reader_core::ReadName(std::string& name, bool end_allowed) {
  uint32_t id = ReadVarint();
  if (end_allowed && id == 0) return false;
  if (Failed()) return false;
  auto it = ids_.find(id);
  if (it != ids_.end()) {
    name = it->second;
    return true;
  }
  uint32_t length = ReadVarint();
  if (Failed()) return false;
  name = ReadBytes(length);
  if (Failed()) return false;
  // Stored only once the name was read whole, so a cut-off name never enters the table.
  ids_[id] = name;
  return true;
}

void xml_reader_core::ReadContentItem() {
  uint32_t length = ReadVarint();
  if (Failed()) return;
  // Only what was read whole is passed on.
  if (length & 1) {
    std::string bytes = ReadBytes(length >> 1);
    if (!Failed()) events_.BinaryData(bytes);
  } else {
    WString text = ReadUtf8(length >> 1);
    if (!Failed()) events_.Text(text);
  }
}

// A refusal leaves the depth unchanged, so a caller that gets false must not call Leave.
bool xml_reader_core::Enter() {
  if (depth_ >= kXmlMaxDepth) {
    Corrupt(OV_PLACE("xml_reader_core::ReadElement"));
    return false;
  }
  ++depth_;
  return true;
}

// The result comes from the file's error and not from ReadElement, so a version 2 stream whose
// root has id 0 succeeds without any element. EndDocument is sent after a failure too.
bool xml_reader_core::Run() {
  events_.BeginDocument();
  ReadElement();
  events_.EndDocument();
  return !Failed();
}

// --- version 1 ---

bool xml_reader_binary_old::ReadElement() {
  if (!Enter()) return false;
  std::string name;
  // The lambda gives the many early returns one common exit, so that Leave always matches the
  // Enter above.
  bool ok = [&] {
    if (!ReadName(name, false)) return false;
    events_.StartElement(name);
    std::string attribute_count = ReadBytes(1);
    if (Failed()) return false;
    for (unsigned i = 0, n = static_cast<unsigned char>(attribute_count[0]); i < n; ++i) {
      std::string attribute;
      if (!ReadName(attribute, false)) return false;
      WString value = ReadString();
      if (Failed()) return false;
      events_.Attribute(attribute, value);
    }
    uint32_t texts = ReadVarint();
    if (Failed()) return false;
    if (texts == 0) {
      // Every element has at least one text slot.
      Corrupt(OV_PLACE("xml_reader_binary_old::ReadElement"));
      return false;
    }
    WString first = ReadString();
    if (Failed()) return false;
    events_.Text(first);
    // With texts = 3 the first slot is already read, and two rounds follow, each a child and the
    // slot after it.
    for (uint32_t i = 1; i < texts; ++i) {
      if (Failed() || !ReadElement()) return false;
      WString text = ReadString();
      if (Failed()) return false;
      events_.Text(text);
    }
    events_.EndElement();
    return !Failed();
  }();
  Leave();
  return ok;
}

// --- version 2 ---

bool xml_reader_binary_new::ReadElement() {
  std::string name;
  // The name comes before Enter because id 0 ends the enclosing list and is no element: it must
  // not count towards the nesting limit.
  if (!ReadName(name, true)) return false;
  if (!Enter()) return false;
  events_.StartElement(name);
  std::string attribute;
  while (!Failed() && ReadName(attribute, true)) {
    uint32_t length = ReadVarint();
    if (Failed()) break;
    WString value = ReadUtf8(length >> 1);
    if (Failed()) break;
    events_.Attribute(attribute, value);
  }
  ReadContentItem();
  while (!Failed() && ReadElement()) ReadContentItem();
  // Sent after a failure as well, unlike in version 1, so each StartElement of this version gets
  // its EndElement.
  events_.EndElement();
  Leave();
  return !Failed();
}

bool bxml_read(i_file& file, xml_reader_interface& events) {
  unsigned char header[2] = {0, 0};  // version, flag byte
  Read(file, header, sizeof header);
  if (file.InError()) return false;
  // The reader takes bytes in large pieces, so afterwards the file may stand well past the end of
  // the tree.
  if (header[0] == bxml::kVersionOld) return xml_reader_binary_old(file, events).Run();
  if (header[0] == bxml::kVersionNew) return xml_reader_binary_new(file, events).Run();
  return false;
}
