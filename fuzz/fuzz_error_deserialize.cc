// Fuzzes the reader of the error-chain byte form: whatever it rebuilds must
// write back to a form that reads back to the same form.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "common/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Common::Error;
  Error first = Error::Deserialize(data, size);
  // Every operation of every rebuilt record is read by the writer.
  uint32_t length1 = 0;
  std::unique_ptr<unsigned char[]> once(Error::Serialize(first, length1));
  if (once == nullptr) return 0;
  Error second = Error::Deserialize(once.get(), length1);
  uint32_t length2 = 0;
  std::unique_ptr<unsigned char[]> twice(Error::Serialize(second, length2));
  if (twice == nullptr) return 0;
  if (length1 != length2 || memcmp(once.get(), twice.get(), length1) != 0) __builtin_trap();
  for (const Common::ErrorRecord* r = second.Record(); r != nullptr; r = r->cause) {
    (void)r->Text();
    (void)r->NarrowParam("$module");
  }
  return 0;
}
