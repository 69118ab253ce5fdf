// Fuzzes the JBD journal decoders: journal superblock, descriptor tags,
// revoke records and commit checksums, then reads through the replayed view
// and commits it to the in-memory volume. Each must end in a clear error,
// and a commit never writes outside the volume.
#include "ext_fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extfuzz::Opened o = extfuzz::Open(data, size);
  resizer::Ext2fsProcessor* p = o.processor.get();
  if (p == nullptr) return 0;
  try {
    std::unique_ptr<Fdisk::JournalReplayDisk> replay(p->CreateJournalReplayDisk());
    std::vector<uint8_t> sector(512 * 8);
    for (uint64_t s = 0; s + 8 <= replay->GetSize() && s < 4096; s += 8)
      if (replay->IoOp(Fdisk::SimpleDisk::kRead, s, sector.data(), 8)) break;
    (void)replay->Commit();
  } catch (const Common::Error&) {
  }
  return 0;
}
