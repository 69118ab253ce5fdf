// An output held against every other writer for the whole run. Before the
// run's first write, what else writes an existing output is looked for:
// another run that holds it, a process that has it open for writing or
// keeps it mapped shared where it may write (through any node or device
// over the same bytes: a loop device's node or its backing file, a
// partition or its disk), and a lock another program
// holds on it (the byte-range locks QEMU keeps on its images among them).
// Where none is found, the output is held until the process ends: a file by
// a lock the kernel keeps for the open file description, over the whole
// file (for writing where it is written in place, for reading where it is
// replaced whole: any lock another holds refuses it then, a reader's too),
// which every run of these programs asks for in turn; a block device by the
// exclusive claim in_use.h takes, and the files a loop device under it
// reads by the same locks as a file. The file that replaces one is held
// for writing from its making to the end of the process (staged_output.h),
// so that the name leads to a held file after the rename too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "staged_output/medium.h"

namespace StagedOutput {

// Why the existing output `path` (whose bytes `holding` names) is refused,
// naming the process that writes it or holds a lock on it ("dst.img is
// open for writing in sleep (process 12)", "... is mapped for writing in
// ..."); "" when none does, and it is
// then held to the end of the process. `inPlace`: written where it stands;
// otherwise replaced whole, which a lock of any kind another holds refuses
// too.
std::string HoldAgainstWriters(const std::string& path, const Holding& holding, bool inPlace);

// Whether what a later open of `path` reached, or what the name leads to
// just before a file is renamed onto it (a block device by its number, any
// other file by its device and inode), is another than the file or device
// HoldAgainstWriters checked and held under that name: moved onto the name
// in between, it is a file nothing checked, which another process may hold
// or write, and the run writes or replaces it not. False for a name that
// was not held.
bool ReplacedSinceHeld(const std::string& path, bool blockDevice, dev_t device, ino_t inode);

// Opens the block device `path` and keeps it open to the end of the
// process, before what it lies on is resolved and checked: a loop device
// cannot be detached while it is open (a detach then only marks it to go
// with its last close), so it cannot be attached to another file between
// its check and the run's writes. Nothing for anything but a block device.
void KeepDeviceOpen(const std::string& path);

// Where the block device `path` was checked and held and now reads other
// bytes (a loop device attached to another file, or whose offset or size
// limit was changed), what it read then and reads now, said: "/dev/loop5
// was replaced by other bytes after it was checked and held (it read
// a.img from byte 0, and reads b.img from byte 0 now)"; "" otherwise.
std::string ChangedSinceHeld(const std::string& path);

// A process other than this one that has `path` open for writing, or
// mapped where it may write, said as HoldAgainstWriters says it; "" when
// none is in sight. Asked again once a write in place is over: a program
// that takes no lock may have opened it after the check.
std::string OtherWriter(const std::string& path);

// The loop devices over any of the bytes `own` names ("/dev/loop5,
// /dev/loop6"), each of which holds its backing file open; "" when none.
std::string LoopDevicesOver(const std::vector<Extent>& own);

}  // namespace StagedOutput
