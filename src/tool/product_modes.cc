#include "tool/product_modes.h"

#include <iostream>

#include "tool/commit_record.h"
#include "tool/ov_mode.h"
#include "tool/storage_setup.h"
#include "tool/vsd_mode.h"

namespace Tool {

TransferModes ProductTransferModes(const Timings& timings, const Console& console) {
  TransferModes modes;
  modes.connectToStorage = [timings, console](char** argv) {
    return ConnectToStorage(argv, std::cin, timings, console);
  };
  modes.openSourceArchive = [](const std::string& word, const std::string& path) {
    return OpenSourceArchive(word, path);
  };
  modes.runOvMode = [timings, console](char** argv, rio_dir& root, const WString& box_path) {
    return RunOvMode(argv, root, box_path, timings, console);
  };
  modes.runVsdMode = [console](int argc, char** argv, std::unique_ptr<i_dir> box) {
    return RunVsdMode(argc, argv, std::move(box), console);
  };
  modes.checkBox = [](rio_dir& root, i_dir& box, const WString& box_path) {
    ThrowIfBoxMissing(box);
    ThrowIfBoxMayBeMixed(root, box_path);
  };
  return modes;
}

}  // namespace Tool
