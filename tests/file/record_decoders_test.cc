// The fixed-layout record decoders of zip archives and backup streams read
// only the bytes they are handed: each accepts its record whole and refuses
// it cut at every byte. The bytes sit in a block of exactly the given size,
// so a read past it shows under the address sanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/backup_format.h"
#include "file/zip_format.h"

namespace {

using Common::ByteSpan;

struct DecoderCase {
  const char* name;
  std::vector<uint8_t> whole;  // a record the decoder accepts
  std::function<bool(ByteSpan)> decode;
};

std::vector<DecoderCase> Cases() {
  using namespace BackupFormat;
  using namespace ZipFormat;
  // A link record's tail: two UTF-16 units "ab" and the zero unit.
  const std::vector<uint8_t> link = {2, 0, 'a', 0, 'b', 0, 0, 0};
  return {
      {"zip end", std::vector<uint8_t>(kEndSize, 1),
       [](ByteSpan b) {
         EndRecord r;
         return DecodeEndRecord(b, r);
       }},
      {"zip central", std::vector<uint8_t>(kCentralSize, 1),
       [](ByteSpan b) {
         CentralRecord r;
         return DecodeCentralRecord(b, r);
       }},
      {"zip local", std::vector<uint8_t>(kLocalSize, 1),
       [](ByteSpan b) {
         LocalHeader r;
         return DecodeLocalHeader(b, r);
       }},
      {"device numbers", std::vector<uint8_t>(kPosixDeviceSize - kPosixHeadSize, 1),
       [](ByteSpan b) {
         uint32_t major = 0, minor = 0;
         return DecodeDeviceNumbers(b, major, minor);
       }},
      {"link target", link,
       [](ByteSpan b) {
         std::u16string target;
         return DecodeLinkTarget(b, target) && target == u"ab";
       }},
      {"times", std::vector<uint8_t>(kTimesSize, 1),
       [](ByteSpan b) {
         Times t;
         return DecodeTimes(b, t);
       }},
      {"stream header", std::vector<uint8_t>(kStreamHeaderSize, 1),
       [](ByteSpan b) {
         StreamHeader h;
         return DecodeStreamHeader(b, h);
       }},
      {"attribute header", std::vector<uint8_t>(kXattrHeadSize, 1),
       [](ByteSpan b) {
         XattrHead h;
         return DecodeXattrHead(b, h);
       }},
  };
}

TEST(RecordDecoders, AcceptTheWholeRecordAndRefuseEveryCut) {
  for (const DecoderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.decode(ByteSpan(c.whole)));
    for (size_t n = 0; n < c.whole.size(); ++n) {
      const std::vector<uint8_t> cut(c.whole.begin(), c.whole.begin() + n);
      EXPECT_FALSE(c.decode(ByteSpan(cut))) << "cut at " << n;
    }
  }
}

}  // namespace
