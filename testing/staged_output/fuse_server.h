// The processes that serve a FUSE volume, and what they hold: a FUSE
// volume's files lie on whatever its server reads, which only the server's
// open files and mappings tell (the source a mount program writes into the
// mount table is a text of its choosing, an image path as it was typed or
// a program's name).
//
// A server is a process holding /dev/fuse open for the volume's
// connection; the kernel names the connection of each such descriptor in
// its fdinfo ("fuse_connection:", the volume's device number). Where the
// kernel does not say, every process holding /dev/fuse is taken, which
// refuses more.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace StagedOutput {

// One thing a server holds: a file, device or folder as stat gives it,
// and how a message names it.
struct Held {
  struct stat st {};
  std::string shown;
  // Mapped executable: the server's program or one of its libraries, which
  // tells nothing of what it serves.
  bool program = false;
  // Open write-only (a log the server was started with, as a descriptor
  // it inherited): not what it reads the volume from.
  bool writeOnly = false;
};

struct FuseServer {
  // False when no process serving the volume could be examined (one in
  // another PID namespace, another user's, a kernel without the fdinfo
  // line and no /dev/fuse holder in sight): its backing is then unknown.
  bool seen = false;
  // True when no process holds the volume's connection and every process
  // could be examined: its server has ended (killed, or crashed), and the
  // volume, whose every access now fails, serves nothing from anything.
  bool dead = false;
  std::string shown;       // "fuse2fs (process 123)", for messages
  std::vector<Held> held;  // regular files, block devices and folders
  // Whether a server holds anything it may serve the volume from: a file,
  // device or folder open for reading, or a file mapped as data. A server that opens
  // its backing for each request alone holds none between requests, and
  // what it serves from is then not known.
  bool backed = false;
};

// The servers of the FUSE volume whose files carry the device number
// `volume`, and what they hold now (read afresh on each call: a server may
// open its backing only when a file of the volume is opened).
FuseServer ServerOf(dev_t volume);

// The connection (its volume's device number) of every descriptor of
// /dev/fuse that any process this one can examine holds, whatever mount
// namespace it runs in and whether its volume is mounted where this
// process can see it.
std::vector<dev_t> Connections();

// Whether the file system type of /proc/self/mountinfo is a FUSE one.
bool IsFuseType(const std::string& type);

}  // namespace StagedOutput
