// The zip archive reader: a zip archive held in any random-access input
// file, presented as a flat read-only directory. The directory lists the
// members and opens each one as a readable file that returns the member's
// bytes, stored or inflated, checked against their CRC-32.
//
// The archive is found from its end, so other data may stand in front of it;
// that is how the program reads the resource archive kept inside its own
// file. Only single-disk archives with at least one member, stored or
// deflated members and 32-bit sizes and offsets are read: ZIP64 records,
// other methods and encryption are refused, and nothing is ever written.
//
// The central directory is read into memory once at opening and checked
// record by record, so listing and lookup by name touch no file. Members of
// one archive may be read from several threads at once: every use of the
// shared archive file runs under the archive's mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "common/wstring.h"
#include "file/dir.h"
#include "file/dir_iterator.h"

struct zip_file_state;

class zip_file_impl : public si_dir {
 public:
  // Takes the archive file and reads its central directory. A failure is
  // left in the error slot, and the directory then lists nothing.
  explicit zip_file_impl(std::unique_ptr<ri_file> archive);
  ~zip_file_impl() override;

  // By name: the member found as by GetIterator(name), null when there is none.
  si_file* OpenI(const char16_t* name, bool share) override;
  si_file* OpenI(iterator* entry, bool share) override;
  si_file* OpenI(const file_identifier* id, bool share) override;
  // Only "." (a new object on the same archive); the archive has no folders.
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenDir(iterator* entry) override;
  i_dir* OpenDir(const file_identifier* id) override;
  // A new object on the same archive; `path` is left as it is.
  i_dir* OpenDirOfFile(const char16_t*& path) override;
  iterator* GetIterator() override;
  // Members match when their names are equal with ASCII letters compared
  // without case, a '\' in `name` standing for '/'; a member whose name holds
  // a '\' is never found.
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  // 0x4000E (kFileNotSupported): the archive does not describe itself.
  iterator* GetSelfIterator() override;
  // 0 for this very object, else 2.
  int32_t CompareDir(i_dir* other) override;
  // 0 when both name the same member, else 1.
  int32_t CompareIDs(const file_identifier* a, const file_identifier* b) override;

 private:
  explicit zip_file_impl(std::shared_ptr<zip_file_state> state);
  // A new object on the same archive that takes over this one's error.
  zip_file_impl* Duplicate();

  std::shared_ptr<zip_file_state> state_;
};

// Opens the archive held in `archive`; null when it holds no readable
// archive (the file is then closed). The reason is not passed on: callers
// that need it construct zip_file_impl and read its error slot.
std::unique_ptr<zip_file_impl> OpenZipDir(std::unique_ptr<ri_file> archive);
