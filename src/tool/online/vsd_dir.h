// The download target: the write-only directory through which the download
// creates its local files.
//
// The storage keeps a backup as two files, the image (named like the
// archive, ending in ".ybk") and the journal (the same name followed by
// ".jrnl" or ".meta"). Locally they become one multi-volume archive in the
// packed online stream layout again: creating a ".ybk" name starts a new
// archive and gives the file the image is written into; its journal stream,
// whose Flush appends the journal, the (empty) online metadata, the trailer
// and the tail and signs the whole, is handed out by CreateJournalOf, or by
// creating the archive's journal name (Common::IsJournalOf). Any other name
// is made as a plain file. The image must therefore be written completely
// before its journal is.
//
// Names come from the storage's listing: only names of one path component
// are created, so nothing is ever made outside the target directory.
#pragma once

#include <memory>

#include "common/wstring.h"
#include "file/dir.h"

namespace Backup::Online {

// The target directory over `local`, which it takes over. Never fails.
std::unique_ptr<ro_dir> CreateVsdDir(std::unique_ptr<rio_dir> local);

// The journal stream of the archive `image`, the last one `target` (made by
// CreateVsdDir) started and not yet given its journal: the download, which
// pairs each image with its journal, hands the journal here right after the
// image, whatever the box calls it, so an archive never gets a journal
// without that being said. Null, with the error in `target`, when `image`
// is not the archive waiting for its journal or `target` is no such
// directory.
std::unique_ptr<ro_file> CreateJournalOf(ro_dir& target, const WString& image);

// A file that passes everything to `target` except Flush, which does
// nothing; the target's pending error moves into it.
std::unique_ptr<ro_file> CreateSkipFlushFile(std::shared_ptr<ro_file> target);

}  // namespace Backup::Online
