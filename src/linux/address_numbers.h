// The numbering of devices by SCSI address under devfs: one table per name
// prefix ("sata", "scsi", "usb", "firewire", "raid", "unknown"), so that a
// device keeps its human name (scsi2, usb1) for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace LinuxEx {

class AddressNumbers {
 public:
  // The number of the address in the prefix's table; a new address gets the
  // last number given plus one (the first is 1). Tables are never emptied.
  uint32_t NumberOf(const std::string& prefix, uint32_t bus, uint32_t host, uint32_t target,
                    uint32_t lun) {
    Table& table = tables_[prefix];
    auto [at, added] = table.numbers.try_emplace(Address{bus, host, target, lun}, 0);
    if (added) at->second = ++table.last;
    return at->second;
  }

 private:
  using Address = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
  struct Table {
    std::map<Address, uint32_t> numbers;
    uint32_t last = 0;
  };
  std::map<std::string, Table> tables_;
};

}  // namespace LinuxEx
