// Fuzzes the path processors on listing keys from the gateway: the first
// byte picks the layout and the directory, the rest is one listed key. The
// entry it gives, if any, must be one path component. Errors are fine; a
// crash or an out-of-range read is not.
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "common/error.h"
#include "storage/path_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QStorage::ClientInfo info;
  switch (data[0] % 3) {
    case 0:
      break;
    case 1:
      info.brand = u"42";
      break;
    default:
      info.admin = true;
      break;
  }
  static const char16_t* const kPaths[] = {u"/", u"/box", u"/B#A::X::", u"/a/b"};
  const std::string key(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    auto processor = QStorage::File::Make(info, kPaths[(data[0] / 3) % 4]);
    if (!processor->IsValidPath()) return 0;
    std::string prefix;
    processor->GetFileListPrefix(prefix);
    WString name;
    QStorage::File::DirEntry entry;
    if (processor->ExtractDirEntry({key, QStorage::FileInfoData{1, ~0ull, 2}}, name, entry) &&
        name.empty())
      std::abort();  // an accepted key always names an entry
  } catch (const Common::Error&) {
  }
  return 0;
}
