/*
 * Builds a table of callables that tie the storage set-up, the two drivers and the box checks to
 * one process's settings. Building it connects to nothing and reads nothing; work starts when an
 * entry is invoked. Entries that need the timings or the console capture copies, not the caller's
 * references.
 */
#include "tool/product_modes.h"

#include <iostream>

#include "tool/commit/commit_record.h"
#include "tool/ov_mode.h"
#include "tool/storage_setup.h"
#include "tool/vsd_mode.h"

namespace Tool {

TransferModes ProductTransferModes(const Timings& timings, const Console& console) {
  TransferModes modes;
  // Reads standard input to its end for the certificate, so a second call would find it used up.
  modes.connectToStorage = [timings, console](char** argv) {
    return ConnectToStorage(argv, std::cin, timings, console);
  };
  modes.openSourceArchive = [](const std::string& word, const std::string& path) {
    return OpenSourceArchive(word, path);
  };
  modes.runOvMode = [timings, console](char** argv, rio_dir& root, const WString& box_path) {
    return RunOvMode(argv, root, box_path, timings, console);
  };
  modes.runVsdMode = [console](int argc, char** argv, std::unique_ptr<i_dir> box,
                               const DownloadGuard& guard) {
    return RunVsdMode(argc, argv, std::move(box), console, CopyGeometry(), guard);
  };
  modes.checkBox = [](rio_dir&, i_dir& box, const WString&) { ThrowIfBoxMissing(box); };
  modes.guardDownload = [](rio_dir& root, const WString& box_path,
                           const std::vector<WString>& names) {
    return ArchivesRefusedByRecords(root, box_path, names);
  };
  return modes;
}

}  // namespace Tool
