// Fuzzes the resize of an ext volume: the plan (position classes, inode
// compaction, extent trees that overflow) and the rewriting of indirect
// blocks, extent nodes and directory blocks read from the volume. Inputs
// of odd length are minimised in place on their own disk, the others
// copied into a second volume of the same size. Each must end in a clear
// error or a finished copy.
#include "ext_fuzz_volume.h"
#include "fs/framework/fs_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extfuzz::Opened o = extfuzz::Open(data, size);
  resizer::Ext2fsProcessor* p = o.processor.get();
  if (p == nullptr) return 0;
  const bool inPlace = size % 2 == 1;
  std::unique_ptr<extfuzz::VolumeDisk> second;
  std::unique_ptr<resizer::Ext2fsProcessor> d;
  if (p->GetType() == 4) d = std::make_unique<resizer::Ext4fsProcessor>();
  if (p->GetType() == 5) d = std::make_unique<resizer::Ext3fsProcessor>();
  if (p->GetType() == 6) d = std::make_unique<resizer::Ext2fsProcessor>();
  try {
    p->ReadControlStructures(0, nullptr);
    Fdisk::SimpleDisk* target = o.disk.get();
    if (!inPlace) {
      second = std::make_unique<extfuzz::VolumeDisk>(512, std::vector<uint8_t>(o.disk->size * 512),
                                                     fuzzing::NullBuffer::kRefused);
      target = second.get();
    }
    d->SetPlacement(target, 512, 0, o.disk->size, nullptr, 0);
    resizer::TargetParameters parameters;
    parameters.destinationType = p->GetType();
    parameters.minimalSize = inPlace ? 1 : 0;
    d->CalculateParameters(&parameters, p);
    d->Resize(p);
  } catch (const Common::Error&) {
  }
  return 0;
}
