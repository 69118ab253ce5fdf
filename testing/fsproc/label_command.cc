// The label command: prints or sets a volume's label, or marks it for a
// check.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/fat/fat_processor.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"
#include "fsproc/commands.h"
#include "fsproc/results.h"
#include "fsproc/volume.h"
#include "fsproc/writes_in_place.h"
#include "key_value/escaped.h"

namespace fsproc {

using KeyValue::Escaped;

namespace {

std::string LabelText(const char16_t* label) {
  size_t n = 0;
  while (n < resizer::kLabelUnits && label[n] != 0) ++n;
  std::string out;
  Common::WideToUtf8(out, label, n);
  return out;
}

}  // namespace

std::string LabelRefusal(int32_t type, const std::string& label) {
  const WString wide = Common::FromUtf8(label);
  size_t most = 0, used = 0;
  const char* unit = "bytes of UTF-8";
  switch (type) {
    case resizer::kFsExt2:
    case resizer::kFsExt3:
    case resizer::kFsExt4:
    case resizer::kFsJFS:
    case resizer::kFsReiserFS:
    case resizer::kFsReiser4:
    case resizer::kFsLinuxSwap:
      most = 16, used = label.size();
      break;
    case resizer::kFsXFS:
      most = 12, used = label.size();
      break;
    case resizer::kFsExFAT:
      most = 11, used = wide.size(), unit = "UTF-16 units";
      break;
    case resizer::kFsNTFS:
      most = 32, used = wide.size(), unit = "UTF-16 units";
      break;
    case resizer::kFsFAT16:
    case resizer::kFsFAT32:
      // The processor's own refusal (a FAT label is ASCII, without the
      // characters a short name may not hold), asked before anything is
      // written rather than met after the volume was opened for writing.
      if (const std::string why =
              resizer::FATProcessor::LabelTextRefusal(wide.c_str(), wide.size());
          !why.empty())
        return "label '" + label + "' is refused for FAT: " + why;
      most = 11, used = wide.size(), unit = "ASCII characters";
      break;
    default:
      // Any other type (HFS+ keeps 255 units; one not recognised) is held
      // to the most a request carries.
      most = resizer::kLabelUnits - 1, used = wide.size(), unit = "UTF-16 units";
      break;
  }
  if (used <= most) return "";
  const std::string name = type == resizer::kFsFAT16 || type == resizer::kFsFAT32 ? "FAT"
                           : type == resizer::kFsNone                             ? ""
                                                      : resizer::TypeName(type);
  return "label '" + label + "' is too long" + (name.empty() ? "" : " for " + name) + ": at most " +
         std::to_string(most) + " " + unit + ", not " + std::to_string(used);
}

int CmdLabel(Context& c) {
  const bool setting = c.o.args.size() >= 2 || c.o.dirty;
  uint32_t read = 0;
  // A label printed is read with the layout unless told: FAT, exFAT and
  // NTFS keep theirs beyond the superblock, and a bare detection would
  // print a labelled volume's label as empty.
  if (!ReadFlags(c, setting ? 0u : resizer::kReadSourceStructures | 0x1u, &read))
    return BadMode(c.o);
  if (int rc = OpenSource(c, setting); rc >= 0) return rc;
  TargetParameters target;
  resizer::ExecuteRequest request;
  bool modified = false;
  request.sourceModified = &modified;
  target.markDirty = c.o.dirty ? 1 : 0;
  if (c.o.args.size() >= 2) {
    WString wide = Common::FromUtf8(c.o.args[1]);
    // The limit is the volume's type's: known once it is detected, before
    // anything is written.
    PartitionInformation probe = c.source.info;
    const bool known = !resizer::DetectFileSystem(probe) && probe.type != resizer::kFsNone;
    if (const std::string why = LabelRefusal(known ? probe.type : resizer::kFsNone, c.o.args[1]);
        !why.empty())
      return Usage(why.c_str());
    std::copy(wide.begin(), wide.end(), target.label);
    target.labelGiven = 1;
  }
  if (setting) SayStopsOfWritesInPlace(c.o.args[0], c.source);
  Common::Error error =
      RunOnSource(c, read | (setting ? uint32_t{resizer::kSetLabel} : 0u), &target, &request);
  if (setting)
    error = EndWritesInPlace(c.o.args[0], error);
  else
    StagedOutput::ClearStopNotice();
  if (c.unrecognised) return Finish(error);
  if (!error && target.labelGiven) {
    // What the volume now holds, read back (some file systems keep their
    // label beyond the superblock, read with the layout): a file system
    // keeps fewer characters than the command line may give.
    PartitionInformation stored = c.source.info, output = c.source.info;
    error = resizer::RunRequest(
        resizer::kDetectSource | resizer::kSaveSourceInfo | resizer::kReadSourceStructures | 0x1u,
        nullptr, &stored, &output, nullptr);
    if (!error) c.source.info = output;
    // The label stands written though it cannot be read back: said.
    if (error) modified = true;
  }
  if (!error || !setting)
    std::printf("label=%s\n", Escaped(LabelText(c.source.info.label)).c_str());
  if (modified) std::printf("modified=1\n");
  return Finish(error);
}

}  // namespace fsproc
