// Copying one file for the drivers: the start line, the progress marks on
// standard output while the data flows, the copy engine, the flush of the
// target and the closing line; and the test that decides whether a failure
// is worth another try.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/date_time.h"
#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "file/file.h"
#include "tool/console.h"
#include "tool/copy_engine.h"

namespace Tool {

// Copies `source` into `target` (a member of the upload's staging directory)
// under the name `name`; returns the bytes copied; throws Common::Error.
int64_t UploadFile(ri_file& source, ro_file& target, const WString& name,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry());

// The closing lines of downloaded files that are not yet whole on the disk,
// each a name with the bytes transmitted: an archive's image is whole only
// once its journal's flush has completed the archive.
using HeldClosingLines = std::vector<std::pair<WString, int64_t>>;

// Copies `name` of `box` into `target`, reading over `handle` (owned; may be
// null) and further handles for large files; returns the bytes copied;
// throws Common::Error. With `held`, the lines held there are printed once
// this file's flush has succeeded, before its own; with `hold_line` too,
// this file's own line joins them instead (its progress line is ended).
// `settle`, when given, runs after the flush and before any closing line:
// it makes what the lines announce durable (names included), and a failure
// it throws prints no line.
int64_t DownloadFile(i_dir& box, ro_file& target, const WString& name,
                     std::unique_ptr<ri_file> handle, const Console& console = Console(),
                     const CopyGeometry& geometry = CopyGeometry(),
                     HeldClosingLines* held = nullptr, bool hold_line = false,
                     const std::function<void()>& settle = {});

// An ro_file over `target` (borrowed) that shows the progress of writing
// `expected_size` bytes on `progress` as "0%....25%....50%....75%....100%".
std::unique_ptr<ro_file> CreateWritingProgressOutput(int64_t expected_size, ro_file& target,
                                                     std::FILE* progress = stdout);

// "{0}" = name, "{1}" = date-time text.
WString FormatCopyingLine(const WString& pattern, const WString& name,
                          const Common::DateTime& when);
// "{0}" = name, "{1}" = decimal byte count, "{2}" = date-time text.
WString FormatCopiedLine(const WString& pattern, const WString& name, int64_t bytes,
                         const Common::DateTime& when);
// The date-time text of the console lines: short date and medium time of the
// current locale; empty for a date-time that is not valid.
WString FormatConsoleDateTime(const Common::DateTime& when);

// True when the outermost record's code is one of the network, storage and
// open failures that another try may get past. Causes are looked at only
// for what no try gets past: a failed verification of the gateway's
// certificate, a TLS alert by which the gateway refuses the connection, and
// a handshake the gateway refused (one cut short on its way, its cause
// transient, is worth another try).
bool IsTransientError(const Common::Error& error);

}  // namespace Tool
