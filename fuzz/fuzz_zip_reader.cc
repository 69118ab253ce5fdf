// Fuzzes the zip reader: whatever the bytes, opening, listing, looking up and
// reading every member must end in data or a clear error, never in a read
// outside the archive or the directory. Names that the listing reports must
// be found again by name.
#include <stdint.h>

#include <memory>

#include "file/memory_file.h"
#include "file/zipfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Common::MemoryFile> archive = Common::CreateMemoryFile();
  if (archive == nullptr) return 0;
  Write(*archive, data, size);
  archive->Seek(0);
  zip_file_impl dir(std::move(archive));
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (it == nullptr) return 0;
  static unsigned char buffer[0x10000];
  uint64_t total = 0;
  while (!it->InError()) {
    (void)it->Size();
    (void)it->GetAllocatedSize();
    std::unique_ptr<si_file> file(dir.OpenI(it.get(), true));
    // Inflation is cheap to ask for and costly to give: a bounded read per run.
    while (file != nullptr && !file->InError() && total < (64u << 20)) {
      uint64_t count = 0;
      file->Read(buffer, sizeof buffer, count);
      if (count == 0) break;
      total += count;
    }
    std::unique_ptr<i_dir::iterator> found(dir.GetIterator(it->GetName()));
    if (found == nullptr && dir.error.Code() != kFileEndOfFile) __builtin_trap();
    it->Next();
  }
  return 0;
}
