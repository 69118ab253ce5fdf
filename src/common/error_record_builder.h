// Builder of parameter records, shared by Error::WithParams and the reader of
// the byte form of error chains.
//
// Both kinds use one layout (see error.cc): header, text field, name-list
// offset and count, one value offset per parameter, the UTF-16 message, the
// comma-joined name list, then each value as a type byte and its data.
#pragma once

#include <cstddef>

#include "common/error.h"

namespace Common {

enum class ParamRecordKind {
  // Names given by a raising site: "$module" is appended to the name list and
  // names the record does not hold are passed to the default operations.
  kRaised,
  // Rebuilt from the byte form: the name list is exactly the stored names and
  // a name the record does not hold has no value.
  kRebuilt,
};

// One block holding the message (`message` of `units` UTF-16 units, or no
// message when null) and the parameters. Null when the block cannot be
// allocated or would exceed the 32-bit size field; never throws.
ErrorRecord* BuildParamRecord(ParamRecordKind kind, ErrorCode code, const char16_t* message,
                              size_t units, const ErrorPlace& place, const ErrorParam* params,
                              size_t count) noexcept;

}  // namespace Common
