// Server status conversion, the final-error classifier and the trace text
// of an error.
#include "storage/server_error.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/path.h"
#include "file/file_error.h"
#include "storage/protocol_error.h"

namespace QStorage {
namespace {

// Judges errors by code against two constant tables and renders them for traces.
// ConvertServerError replaces a gateway status found in the first table with a file error and
// keeps the original as its cause. IsFinalError tests the module of the outermost code first and
// then the closed ranges of the second table, so a converted error is final by its module alone.
// Nothing here holds state.
struct Conversion {
  Common::ErrorCode status;
  Common::ErrorCode converted;
};

// Several statuses share a target: three lock statuses all become kFileLockFailed, so the exact
// status can afterwards be read only from the cause.
constexpr Conversion kConversions[] = {
    {kStatusNotSupported, kFileNotSupported}, {kStatusUnknownRequest, kFileNotSupported},
    {kStatusFileNotFound, kFileNotFound},     {kStatusDiskFull, kFileDiskFull},
    {kStatusLockViolation, kFileLockFailed},  {kStatusReadOnly, kFileReadOnly},
    {kStatusLockConflict, kFileLockFailed},   {kStatusLockInvalid, kFileLockFailed},
};

// Closed ranges of codes that are final whatever their module.
struct CodeRange {
  Common::ErrorCode first;
  Common::ErrorCode last;
};

// Both ends count, so a single code is written as a range with equal ends. The last range is given
// by name and also takes in every code lying between its two constants.
constexpr CodeRange kFinalCodes[] = {
    {0x980004, 0x980004}, {0x980006, 0x980007}, {0x980019, 0x980019},
    {0x98001B, 0x98001D}, {0x98001F, 0x98001F}, {0x980028, 0x98002C},
    {0x980030, 0x980030}, {0x980032, 0x980033}, {0x980035, 0x980038},
    {0x98003A, 0x98003B}, {0x980044, 0x980044}, {0x980052, 0x980052},
    {0x980056, 0x980056}, {0x98005A, 0x98005A}, {0x98005C, 0x98005D},
    {0x98005F, 0x98005F}, {0x980062, 0x980062}, {0x980066, 0x980066},
    {0x980068, 0x980068}, {0x98006A, 0x98006A}, {0x980094, 0x980094},
    {0x9800A0, 0x9800A3}, {0x9800A5, 0x9800A5}, {0x98010E, 0x98010E},
    {0x980195, 0x980195}, {0x9801D6, 0x9801D7}, {0x9801F6, 0x9801F6},
    {0x9801FA, 0x9801FA}, {0x9801FF, 0x9801FF}, {0x980258, 0x980258},
    {0x980410, 0x980411}, {0x98041A, 0x98041A}, {kErrGetCertificate, kErrRenewedCertRejected},
};

}  // namespace

Common::Error ConvertServerError(const Common::Error& error) {
  if (error.Empty()) return error;
  const Common::ErrorCode code = error.Code();
  auto found = std::find_if(std::begin(kConversions), std::end(kConversions),
                            [code](const Conversion& c) { return c.status == code; });
  if (found == std::end(kConversions)) return error;
  Common::Error converted = MakeFileError(found->converted, OV_PLACE("ConvertServerError"));
  converted.SetCause(error);
  return converted;
}

bool IsFinalError(const Common::Error& error) {
  if (error.Empty()) return false;
  const Common::ErrorCode code = error.Code();
  if (Common::ErrorModuleOf(code) == Common::kModuleFile) return true;
  // Storage-server codes are split by bit 0x8000 of their number: 0x8003 is final here, while
  // 0x0003 goes on to the range table.
  if (Common::ErrorModuleOf(code) == Common::kModuleStorageServer &&
      (Common::ErrorNumberOf(code) & 0x8000) != 0)
    return true;
  return std::any_of(std::begin(kFinalCodes), std::end(kFinalCodes),
                     [code](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

std::string ErrorText(const Common::Error& error) {
  // An empty error has no record to read, so it is printed as code 0 with a default place.
  const Common::ErrorRecord* record = error.Empty() ? nullptr : error.Record();
  const Common::ErrorPlace place = record ? record->Place() : Common::ErrorPlace{};
  char text[256];
  snprintf(text, sizeof(text), "Error: 0x%08x, tag: %s", record ? record->code : 0u,
           Common::FormatErrorPlace(place).c_str());
  return text;
}

}  // namespace QStorage
