// Everything a started child needs to become the program it is to run, made
// by the owner before the vfork: the program path, argument and environment
// arrays, the descriptor moves and the descriptors to keep.
//
// The child runs in the owner's memory until its exec, and another thread may
// hold an allocator or environment lock at that moment, so the child's part
// (RunChildPlan) only reads this plan (and notes its spare descriptors in it)
// and makes async-signal-safe system calls: no allocation, no lock, no
// environment access, no change to the owner's state.
#pragma once

#include <string>
#include <vector>

namespace LinuxEx {

struct ChildPlan {
  // One pipe end to put onto a descriptor number of the child.
  struct Move {
    int from = -1;   // the child's end of the pipe
    int to = -1;     // the mapped number
    int spare = -1;  // a copy above every mapped number, made in the child
  };

  std::string program;  // absolute path given to execve
  std::vector<std::string> argument_texts;
  std::vector<char*> argv;  // into argument_texts, null-terminated
  std::vector<std::string> environment_texts;
  std::vector<char*> envp;     // into environment_texts, null-terminated
  bool environment_ok = true;  // false: an edit named no variable

  std::vector<Move> moves;
  std::vector<int> owner_ends;  // the owner's pipe ends, closed in the child
  std::vector<int> keep;        // mapped numbers above 2, left open
  int highest_mapped = 2;       // the largest mapped number (2 at least)
  bool keep_standard_descriptors = false;
  std::string working_directory;  // empty: stay
  long open_max = -1;             // the open-file limit, read before the fork
};

// The child's side of a start, run right after the vfork: the working
// directory, the pipes onto their numbers, "/dev/null" on unmapped standard
// descriptors, every other inherited descriptor closed, caught signals back
// to their default action, every signal unblocked, then execve. Any failure
// ends the child with exit code 127.
[[noreturn]] void RunChildPlan(ChildPlan& plan) noexcept;

}  // namespace LinuxEx
