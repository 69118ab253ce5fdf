// What a run that writes a volume in place says when it is stopped or
// fails after its first write.
#pragma once

#include <string>

#include "common/error.h"
#include "fsproc/volume.h"

namespace fsproc {

// What a copy says of an existing destination that it stopped writing.
inline constexpr char kWritingBegun[] =
    "writing had begun: the destination volume is inconsistent.";

// A volume written in place (an existing image or device, not a new file
// staged beside its name): a stop after its first write, by a signal or a
// reader that went, leaves it neither what stood there nor what was asked,
// and says so as a failure does, naming `shown`. EndWritesInPlace turns it
// into what a stop says once the writes are over, up to the result.
void SayStopsOfWritesInPlace(const std::string& shown, Volume& v);

// The end of the writes in place of `shown`, after `error`. A failure
// after the first write says that the volume is inconsistent, whichever
// write failed (a full disk, a file size limit, an I/O error), where the
// processor did not say so itself. A device is claimed for the run, but a
// file cannot be held against a loop device attached to it and mounted
// while it is written: one mounted now has had, or will have at its
// unmount, the mounted file system's own blocks written over the result,
// which is then a failure, not a success. From here to the result a stop
// says that the volume holds the new one unconfirmed, or, after a failure,
// that it is inconsistent.
Common::Error EndWritesInPlace(const std::string& shown, const Common::Error& error);

}  // namespace fsproc
