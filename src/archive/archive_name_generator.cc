// Volume file names: inserting, removing and recognising volume numbers.
#include "archive/archive_name_generator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/dir.h"

namespace backupmedia {

namespace {

// Builds volume file names in one buffer laid out as head, number and tail, where the tail holds
// the extension and the terminating zero. SetBaseName splits a name at the number position,
// MakeName exchanges the number between the two parts, and StripNumber moves the position back
// over digits the name already carries. A failed allocation leaves the buffer null, which MakeName
// reports as null and StripNumber as false.
size_t Length(const char16_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

}  // namespace

ArchiveNameGenerator::ArchiveNameGenerator(const char16_t* name) {
  SetBaseName(name);
}

ArchiveNameGenerator::ArchiveNameGenerator(const ArchiveNameGenerator& other) {
  *this = other;
}

ArchiveNameGenerator& ArchiveNameGenerator::operator=(const ArchiveNameGenerator& other) {
  if (this == &other) return *this;
  if (other.buffer_ == nullptr) {
    buffer_.reset();
    numberPosition_ = numberLength_ = tailLength_ = 0;
    return *this;
  }
  const char16_t* source = other.buffer_.get();
  // Copy first: `other` keeps its buffer while this one is replaced.
  std::unique_ptr<char16_t[]> keep(
      new (std::nothrow) char16_t[other.numberPosition_ + other.tailLength_]);
  if (keep == nullptr) {
    buffer_.reset();
    numberPosition_ = numberLength_ = tailLength_ = 0;
    return *this;
  }
  // Joins head and tail without what lies between them, so digits taken out by StripNumber are
  // dropped too.
  std::copy_n(source, other.numberPosition_, keep.get());
  std::copy_n(source + other.numberPosition_ + other.numberLength_, other.tailLength_,
              keep.get() + other.numberPosition_);
  Assign(keep.get(), other.numberPosition_, keep.get() + other.numberPosition_, other.tailLength_);
  return *this;
}

ArchiveNameGenerator::~ArchiveNameGenerator() = default;

void ArchiveNameGenerator::Assign(const char16_t* head, size_t head_length, const char16_t* tail,
                                  size_t tail_length) {
  // The spare units let MakeName insert the longest number, ten decimal digits, without allocating
  // again.
  buffer_.reset(new (std::nothrow) char16_t[head_length + tail_length + kMaxNumberLength]);
  numberLength_ = 0;
  if (buffer_ == nullptr) {
    numberPosition_ = tailLength_ = 0;
    return;
  }
  std::copy_n(head, head_length, buffer_.get());
  std::copy_n(tail, tail_length, buffer_.get() + head_length);
  numberPosition_ = head_length;
  tailLength_ = tail_length;
}

void ArchiveNameGenerator::SetBaseName(const char16_t* name) {
  buffer_.reset();
  const size_t length = Length(name);
  static const char16_t kEmpty[1] = {0};
  if (name == nullptr) name = kEmpty;
  size_t position = length;
  // "backup.ybk" gives position 6 and a tail of 5 units. In "dir.v2/backup" the scan stops at the
  // separator, so the number goes at the end.
  for (size_t i = length; i-- > 0;) {
    if (name[i] == u'.') {
      position = i;
      break;
    }
    if (name[i] == u'/' || name[i] == u'\\') break;
  }
  // The tail holds the extension (if any) and the terminating zero.
  Assign(name, position, name + position, length - position + 1);
}

size_t ArchiveNameGenerator::FormatNumber(uint32_t n, char16_t* out) {
  switch (n) {
    case 0xFFFFFFFF:
      out[0] = u'$';
      out[1] = u'1';
      return 2;
    case 0xFFFFFFFE:
      out[0] = u'$';
      out[1] = u'2';
      return 2;
    case 0xFFFFFFFD:
      // The zero ends the name at the number position, so "backup.ybk" reads as "backup".
      out[0] = 0;
      return 1;
    default:
      break;
  }
  char16_t digits[kMaxNumberLength];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

const char16_t* ArchiveNameGenerator::MakeName(uint32_t n) {
  if (buffer_ == nullptr) return nullptr;
  char16_t text[kMaxNumberLength];
  const size_t length = n == 0 ? 0 : FormatNumber(n, text);
  char16_t* at = buffer_.get() + numberPosition_;
  // The tail moves before the number is written, since a longer number would overwrite its first
  // units.
  std::memmove(at + length, at + numberLength_, tailLength_ * sizeof(char16_t));
  std::copy_n(text, length, at);
  numberLength_ = length;
  return buffer_.get();
}

bool ArchiveNameGenerator::StripNumber(uint32_t n, i_dir* directory) {
  if (buffer_ == nullptr || n == 0) return false;
  char16_t text[kMaxNumberLength];
  const size_t digits = FormatNumber(n, text);
  // At least one unit must remain before the digits, which also keeps start[-1] inside the buffer.
  if (digits >= numberPosition_) return false;
  const char16_t* start = buffer_.get() + numberPosition_ - digits;
  if (directory != nullptr && directory->IsPathSeparator(start[-1])) return false;
  if (!std::equal(text, text + digits, start)) return false;
  // The digits stay in the buffer but now count as the inserted number, so the next MakeName
  // replaces them: "backup3.ybk" stripped of 3 gives "backup4.ybk" for 4.
  numberPosition_ -= digits;
  numberLength_ += digits;
  return true;
}

}  // namespace backupmedia
