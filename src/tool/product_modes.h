// The transfer modes of the shipped program: the storage connection set-up,
// the local archive opener and the two drivers, with the product's timings
// and the process's console.
#pragma once

#include "tool/command_line.h"
#include "tool/console.h"
#include "tool/timings.h"

namespace Tool {

TransferModes ProductTransferModes(const Timings& timings, const Console& console);

}  // namespace Tool
