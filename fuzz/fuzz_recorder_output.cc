// Fuzzes the output scanners of the recording programs (cdrecord, readcd,
// growisofs): every scanner runs over the bytes, which must never read out
// of range; the burn-progress scanner fed in pieces (of a size taken from
// the first byte) must end in the state it reaches on the whole text, and
// the capacity codes must follow their rules.
#include <stdint.h>

#include <string>
#include <string_view>

#include "media/recording_scanners.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace backupmedia;

  const AtipResult atip = ScanAtip(text);
  if (!atip.decided) Check(atip.capacity == 332848);
  Check(atip.capacity == kAtipDvd || atip.capacity <= 358248);

  const TableOfContents toc = ScanTableOfContents(text);
  if (!toc.leadOutSeen)
    Check(toc.leadOutLba == 0);
  else
    Check(toc.leadOutLba != 0);
  const MultisessionInfo ms = ScanMultisessionInfo(text);
  if (!ms.found) Check(ms.lastStart == 0 && ms.nextStart == 0);
  DvdProbe probe;
  ScanDvdProbe(text, probe);
  Check(probe.emulation <= 2);
  const RecorderCapabilities caps = ScanCapabilities(text);
  if (caps.vendor) Check(caps.vendor->size() <= 8);
  if (caps.product) Check(caps.product->size() <= 16);
  if (caps.revision) Check(caps.revision->size() <= 4);

  BurnOutputScanner whole;
  Check(whole.Scan(text, true) == text.size());
  BurnOutputScanner pieces;
  std::string pending;
  for (size_t at = 0; at < text.size(); at += piece) {
    pending.append(text.substr(at, piece));
    const size_t used = pieces.Scan(pending, false);
    Check(used <= pending.size());
    pending.erase(0, used);
  }
  pieces.Scan(pending, true);
  Check(pieces.burnFreeOn == whole.burnFreeOn && pieces.fifoLow == whole.fifoLow);
  return 0;
}
