// Volume file names of a multi-volume archive: volume n of an archive with
// base name "backup.ybk" is "backup<n>.ybk"; the number goes before the
// extension of the last path component (at the end when it has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class i_dir;

namespace backupmedia {

class ArchiveNameGenerator {
 public:
  // Starts from `name` (zero-terminated; null is the empty name).
  explicit ArchiveNameGenerator(const char16_t* name);
  // Takes the other's base name only, without any number inserted.
  ArchiveNameGenerator(const ArchiveNameGenerator& other);
  ArchiveNameGenerator& operator=(const ArchiveNameGenerator& other);
  virtual ~ArchiveNameGenerator();

  // Replaces the name; the number position is before the last '.' of the
  // last path component.
  void SetBaseName(const char16_t* name);

  // The name with the text of `n` at the number position (0: no number).
  // Valid until the next MakeName, SetBaseName or StripNumber; null when
  // the name could not be allocated.
  const char16_t* MakeName(uint32_t n);

  // Declares that the name as set already carries `n` right before the
  // number position, so that MakeName(0) gives it without those digits.
  // False (nothing changes) when it does not, when the digits would be the
  // whole last component (`directory` tells its separators), or for n = 0.
  bool StripNumber(uint32_t n, i_dir* directory);

  // The text of a volume number: decimal, "$1" for 0xFFFFFFFF, "$2" for
  // 0xFFFFFFFE, a single zero unit for 0xFFFFFFFD. Returns its length (at
  // most kMaxNumberLength) and writes it to `out`.
  static size_t FormatNumber(uint32_t n, char16_t* out);
  static constexpr size_t kMaxNumberLength = 10;

 private:
  void Assign(const char16_t* head, size_t head_length, const char16_t* tail, size_t tail_length);

  std::unique_ptr<char16_t[]> buffer_;
  uint64_t numberPosition_ = 0;  // where a number is inserted
  uint64_t numberLength_ = 0;    // units of the number inserted there now
  uint64_t tailLength_ = 0;      // units after the number, terminating zero included
};

}  // namespace backupmedia
