// Builds MFT records, attribute lists and index headers byte by byte for
// the record-layer tests, from the published layout and independently of
// the processor's own code (its update sequence included).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ntfstest {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF, b[at + 1] = v >> 8;
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class RecordBuilder {
 public:
  explicit RecordBuilder(uint32_t size = 1024, uint16_t sequence = 1) : r_(size) {
    std::memcpy(r_.data(), "FILE", 4);
    Put16(r_, 4, 48);              // update array offset
    Put16(r_, 6, size / 512 + 1);  // update count
    Put16(r_, 0x10, sequence);
    Put16(r_, 0x14, 56);  // first attribute
    Put16(r_, 0x16, 1);   // in use
    Put32(r_, 0x1C, size);
    Put16(r_, 0x28, 1);
    at_ = 56;
  }
  RecordBuilder& Flags(uint16_t f) {
    Put16(r_, 0x16, f);
    return *this;
  }
  RecordBuilder& Base(uint64_t reference) {
    Put64(r_, 0x20, reference);
    return *this;
  }
  // A resident attribute with `value` (name in ASCII).
  RecordBuilder& Resident(uint32_t type, const std::vector<uint8_t>& value,
                          const std::string& name = "", uint16_t id = 0) {
    const uint32_t nameOffset = 24, valueOffset = (24 + 2 * name.size() + 7) & ~7u;
    const uint32_t length = (valueOffset + value.size() + 7) & ~7u;
    Header(type, length, false, name, nameOffset, id);
    Put32(r_, at_ + 0x10, static_cast<uint32_t>(value.size()));
    Put16(r_, at_ + 0x14, static_cast<uint16_t>(valueOffset));
    std::memcpy(r_.data() + at_ + valueOffset, value.data(), value.size());
    at_ += length;
    return *this;
  }
  // A non-resident attribute with mapping pairs `pairs`.
  RecordBuilder& NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t firstVcn,
                             uint64_t lastVcn, uint64_t dataSize, const std::string& name = "",
                             uint16_t flags = 0) {
    const uint32_t header = flags ? 72 : 64;
    const uint32_t pairsOffset = (header + 2 * name.size() + 7) & ~7u;
    const uint32_t length = (pairsOffset + pairs.size() + 7) & ~7u;
    Header(type, length, true, name, header, 0);
    Put16(r_, at_ + 0x0C, flags);
    Put64(r_, at_ + 0x10, firstVcn);
    Put64(r_, at_ + 0x18, lastVcn);
    Put16(r_, at_ + 0x20, static_cast<uint16_t>(pairsOffset));
    Put64(r_, at_ + 0x28, (lastVcn + 1) * 4096);
    Put64(r_, at_ + 0x30, dataSize);
    Put64(r_, at_ + 0x38, dataSize);
    std::memcpy(r_.data() + at_ + pairsOffset, pairs.data(), pairs.size());
    at_ += length;
    return *this;
  }
  // Ends the chain with bytes in use `slack` bytes past the end marker,
  // and applies the update sequence `usn`.
  std::vector<uint8_t> Finish(uint32_t slack = 8, uint16_t usn = 7) {
    Put32(r_, at_, 0xFFFFFFFF);
    Put32(r_, 0x18, at_ + slack);
    Put16(r_, 48, usn);
    for (size_t k = 0; k < r_.size() / 512; ++k) {
      const size_t tail = (k + 1) * 512 - 2;
      r_[48 + 2 * (k + 1)] = r_[tail], r_[48 + 2 * (k + 1) + 1] = r_[tail + 1];
      Put16(r_, tail, usn);
    }
    return r_;
  }
  uint32_t Offset() const { return at_; }

 private:
  void Header(uint32_t type, uint32_t length, bool nonResident, const std::string& name,
              uint32_t nameOffset, uint16_t id) {
    Put32(r_, at_, type);
    Put32(r_, at_ + 4, length);
    r_[at_ + 8] = nonResident ? 1 : 0;
    r_[at_ + 9] = static_cast<uint8_t>(name.size());
    Put16(r_, at_ + 0x0A, static_cast<uint16_t>(nameOffset));
    Put16(r_, at_ + 0x0E, id);
    for (size_t i = 0; i < name.size(); ++i)
      Put16(r_, at_ + nameOffset + 2 * i, static_cast<uint8_t>(name[i]));
  }

  std::vector<uint8_t> r_;
  uint32_t at_;
};

// One attribute-list entry of `length` bytes (at least 26).
inline std::vector<uint8_t> ListEntry(uint32_t type, uint64_t reference, uint64_t firstVcn = 0,
                                      uint16_t length = 32, uint16_t id = 0) {
  std::vector<uint8_t> e(length);
  Put32(e, 0, type);
  Put16(e, 4, length);
  e[7] = 26;
  Put64(e, 8, firstVcn);
  Put64(e, 0x10, reference);
  Put16(e, 0x18, id);
  return e;
}

}  // namespace ntfstest
