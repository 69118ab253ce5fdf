#include "tool/product_modes.h"

#include "common/error.h"

namespace Tool {
namespace {

// Stands for a driver this build does not wire yet: a failure of the tool.
[[noreturn]] void NotWired(const char* function) {
  throw Common::Error(Common::kErrToolFailure,
                      Common::MessageText(u"The transfer mode is not available in this build."),
                      OV_PLACE(function));
}

}  // namespace

TransferModes ProductTransferModes(const Timings& timings, const Console& console) {
  (void)timings;
  (void)console;
  TransferModes modes;
  modes.connectToStorage = [](char**) -> std::pair<std::unique_ptr<rio_dir>, WString> {
    NotWired("ConnectToStorage");
  };
  modes.openSourceArchive = [](const std::string&, const std::string&) -> std::unique_ptr<ri_dir> {
    NotWired("OpenSourceArchive");
  };
  modes.runOvMode = [](char**, rio_dir&, const WString&) -> int64_t { NotWired("RunOvMode"); };
  modes.runVsdMode = [](int, char**, std::unique_ptr<i_dir>) -> int64_t { NotWired("RunVsdMode"); };
  return modes;
}

}  // namespace Tool
