// file_object: the root of every file, directory and directory iterator.
//
// It carries what all of them share: the object's last error, kept in a
// public slot instead of being thrown, and IOCTL, the open-ended request
// channel through which callers reach abilities only some objects have.
// Files and iterators keep their first error: while they hold one, their
// operations do nothing until a caller takes it out with TakeError.
// Directories answer every call anew and overwrite the slot.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "file/file_error.h"

// A request to IOCTL: the code, then the fields of that code laid out right
// behind it (a code's request type derives from this record). The caller owns
// the request, usually on its stack.
struct IoctlRequest {
  uint64_t code = 0;
};

// Four ASCII capital letters in a 64-bit value, the first letter in the lowest
// byte and the upper four bytes 0: "GUFL" is 0x4C465547.
constexpr uint64_t MakeIoctlCode(const char (&letters)[5]) {
  return static_cast<uint64_t>(static_cast<unsigned char>(letters[0])) |
         static_cast<uint64_t>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<uint64_t>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<uint64_t>(static_cast<unsigned char>(letters[3])) << 24;
}

// The codes the program uses; their fields belong to the objects answering them.
namespace IoctlCode {
// POSIX files; "PRED" also remote storage files.
inline constexpr uint64_t GSEC = MakeIoctlCode("GSEC");
inline constexpr uint64_t UIOC = MakeIoctlCode("UIOC");
inline constexpr uint64_t PRED = MakeIoctlCode("PRED");
inline constexpr uint64_t SAMI = MakeIoctlCode("SAMI");
inline constexpr uint64_t GUFL = MakeIoctlCode("GUFL");
inline constexpr uint64_t SUFL = MakeIoctlCode("SUFL");
inline constexpr uint64_t ALCM = MakeIoctlCode("ALCM");
inline constexpr uint64_t SFTM = MakeIoctlCode("SFTM");
// POSIX directories; "GSYP" also the multi-volume archive writer.
inline constexpr uint64_t STME = MakeIoctlCode("STME");
inline constexpr uint64_t BKUP = MakeIoctlCode("BKUP");
inline constexpr uint64_t RSTR = MakeIoctlCode("RSTR");
inline constexpr uint64_t GSYP = MakeIoctlCode("GSYP");
// Remote storage files.
inline constexpr uint64_t ALCI = MakeIoctlCode("ALCI");
inline constexpr uint64_t REAS = MakeIoctlCode("REAS");
inline constexpr uint64_t ADVS = MakeIoctlCode("ADVS");
inline constexpr uint64_t SDAT = MakeIoctlCode("SDAT");
inline constexpr uint64_t SFDM = MakeIoctlCode("SFDM");
inline constexpr uint64_t SFDT = MakeIoctlCode("SFDT");
// The multi-volume archive reader; "GVIN" also the packed online stream.
inline constexpr uint64_t DMNT = MakeIoctlCode("DMNT");
inline constexpr uint64_t GFTM = MakeIoctlCode("GFTM");
inline constexpr uint64_t GVBN = MakeIoctlCode("GVBN");
inline constexpr uint64_t GVCN = MakeIoctlCode("GVCN");
inline constexpr uint64_t GVIN = MakeIoctlCode("GVIN");
inline constexpr uint64_t PRLD = MakeIoctlCode("PRLD");
// Archive and tape writers.
inline constexpr uint64_t EJCT = MakeIoctlCode("EJCT");
inline constexpr uint64_t SPLT = MakeIoctlCode("SPLT");
inline constexpr uint64_t WPAD = MakeIoctlCode("WPAD");
// The file spaces archive volumes are written in.
inline constexpr uint64_t FREE = MakeIoctlCode("FREE");
inline constexpr uint64_t SPWD = MakeIoctlCode("SPWD");
// Tape drive and optical recorder.
inline constexpr uint64_t GTRI = MakeIoctlCode("GTRI");
inline constexpr uint64_t ROTD = MakeIoctlCode("ROTD");
// The tape archive writer.
inline constexpr uint64_t GMHD = MakeIoctlCode("GMHD");
inline constexpr uint64_t SMHD = MakeIoctlCode("SMHD");
inline constexpr uint64_t GMIO = MakeIoctlCode("GMIO");
// Answered by nobody.
inline constexpr uint64_t NCDR = MakeIoctlCode("NCDR");
inline constexpr uint64_t LGNI = MakeIoctlCode("LGNI");
}  // namespace IoctlCode

// A null pointer of whatever pointer type the caller returns: the result of
// a call refused with an error in the slot (file_object::Refuse).
struct NullResult {
  template <class T>
  operator T*() const {
    return nullptr;
  }
};

class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object();

  // Answers a request; failure goes to the error slot. This default does
  // nothing when the object is in error, else stores 0x4000E (kFileNotSupported). Implementations
  // answer the codes they know and pass the others to their base.
  virtual void IOCTL(IoctlRequest* request);

  // Returns the stored error (sharing its records) and leaves the shared
  // no-error value in the slot, so the object can be used again.
  Common::Error TakeError();

  // True when the slot holds a record with a non-zero code.
  bool InError() const { return error.Code() != 0; }

  // Replaces the stored chain with `e` (the old one is released, not kept as cause).
  void SetError(const Common::Error& e) { error = e; }
  // Stores the module-4 `code` with its fixed message.
  void SetFileError(Common::ErrorCode code, const Common::ErrorPlace& place) {
    error = MakeFileError(code, place);
  }
  // Stores the module-4 `code` like SetFileError and gives a null result of
  // any pointer type, so a refused call is one return statement.
  NullResult Refuse(Common::ErrorCode code, const Common::ErrorPlace& place) {
    SetFileError(code, place);
    return {};
  }

  // The error slot, read by callers right after a call.
  Common::Error error;
};
