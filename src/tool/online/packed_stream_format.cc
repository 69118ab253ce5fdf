// The binary form of the format marks.
#include "tool/online/packed_stream_format.h"

#include <memory>

#include "common/byte_order.h"
#include "common/error.h"
#include "common/guid.h"

namespace Backup::Online {

std::array<unsigned char, kMarkSize> GuidBytes(const char* text) {
  std::array<unsigned char, kMarkSize> bytes{};
  Common::Guid guid{};
  if (!Common::StringToGuid(guid, text)) return bytes;
  // Fixed little-endian stores keep the result independent of the host: 0x01020304 becomes 04 03
  // 02 01. The last eight bytes have no byte order and are copied as they are.
  Common::StoreLe32(bytes.data(), guid.data1);
  Common::StoreLe16(bytes.data() + 4, guid.data2);
  Common::StoreLe16(bytes.data() + 6, guid.data3);
  for (size_t i = 0; i < 8; ++i) bytes[8 + i] = guid.data4[i];
  return bytes;
}

std::string TrailerAttributeName(const WString& name) {
  // The holder frees the narrowed copy; a null result becomes an empty name.
  std::unique_ptr<char[]> narrow(Common::NarrowAscii(name.c_str()));
  return narrow ? std::string(narrow.get()) : std::string();
}

}  // namespace Backup::Online
