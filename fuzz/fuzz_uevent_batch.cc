// Fuzzes the event monitor's reading of kernel device event messages: the
// bytes are cut into messages (each led by a length byte and a sender-port
// byte) and received into one batch. Every value of every record must lie
// inside the batch's buffer and end there with a NUL.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "linux/uevent_monitor.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckValue(const char* value, const char* begin, const char* end) {
  if (value == nullptr) return;
  Check(value >= begin && value <= end);
  Check(memchr(value, '\0', static_cast<size_t>(end - value)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* batch = new LinuxEx::UeventBatch();
  batch->Clear();
  const char* begin = batch->Space();
  const char* end = begin + LinuxEx::UeventBatch::kBufferSize;
  size_t at = 0;
  while (at + 2 <= size && batch->HasRoom()) {
    const size_t length = std::min<size_t>(data[at] * 32u, size - at - 2);
    const uint32_t port = data[at + 1] & 1;
    const size_t taken = std::min(length, batch->SpaceSize());
    memcpy(batch->Space(), data + at + 2, taken);
    batch->Add(taken, port);
    at += 2 + length;
  }
  const LinuxEx::UeventRecord* records = batch->Records();
  size_t count = 0;
  for (; records[count].action != nullptr; ++count) {
    const LinuxEx::UeventRecord& r = records[count];
    for (const char* value : {r.action, r.devpath, r.devtype, r.major, r.minor, r.subsystem})
      CheckValue(value, begin, end);
  }
  Check(count == batch->Count() && count <= LinuxEx::UeventBatch::kMaxRecords);
  return 0;
}
