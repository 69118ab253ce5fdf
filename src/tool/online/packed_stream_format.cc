// The binary form of the format marks.
#include "tool/online/packed_stream_format.h"

#include <memory>

#include "common/error.h"
#include "common/guid.h"

namespace Backup::Online {

std::array<unsigned char, kMarkSize> GuidBytes(const char* text) {
  std::array<unsigned char, kMarkSize> bytes{};
  Common::Guid guid{};
  if (!Common::StringToGuid(guid, text)) return bytes;
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(guid.data1 >> (8 * i));
  for (size_t i = 0; i < 2; ++i) bytes[4 + i] = static_cast<unsigned char>(guid.data2 >> (8 * i));
  for (size_t i = 0; i < 2; ++i) bytes[6 + i] = static_cast<unsigned char>(guid.data3 >> (8 * i));
  for (size_t i = 0; i < 8; ++i) bytes[8 + i] = guid.data4[i];
  return bytes;
}

std::string TrailerAttributeName(const WString& name) {
  std::unique_ptr<char[]> narrow(Common::NarrowAscii(name.c_str()));
  return narrow ? std::string(narrow.get()) : std::string();
}

}  // namespace Backup::Online
