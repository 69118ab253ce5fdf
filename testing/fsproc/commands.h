// The commands of ov_fsproc, one function each over the command's context;
// each prints its key=value lines and returns the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "fsproc/volume.h"

namespace fsproc {

int CmdDetect(Context& c);
int CmdCheck(Context& c);
int CmdBitmap(Context& c);
int CmdLabel(Context& c);
int CmdFormat(Context& c);
int CmdCopy(Context& c);
int CmdList(Context& c);
int CmdHash(Context& c);
int CmdFixup(Context& c);
int CmdReplay(Context& c);

// Why a file system of `type` (kFsNone: not known) cannot take `label`
// whole, with the most it takes in the unit it stores its label in; empty
// when it can. Each processor would cut a longer label without a word, and
// no type takes more than a request carries (kLabelUnits - 1 units).
std::string LabelRefusal(int32_t type, const std::string& label);

}  // namespace fsproc
