// The child's side of a start: async-signal-safe system calls over a plan
// made before the vfork.
#include "linux/child_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include "linux/child_descriptors.h"

namespace LinuxEx {
namespace {

[[noreturn]] void Fail() {
  _exit(127);
}

bool IsMapped(const ChildPlan& plan, int fd) {
  for (const ChildPlan::Move& move : plan.moves)
    if (move.to == fd) return true;
  return false;
}

// Puts every pipe end onto its number. Each end is first copied above all
// mapped numbers, so that moving one onto its number can never overwrite
// another end still to be moved; the owner's ends are closed on the way.
void MovePipes(ChildPlan& plan) {
  for (ChildPlan::Move& move : plan.moves) {
    move.spare = fcntl(move.from, F_DUPFD_CLOEXEC, plan.highest_mapped + 1);
    if (move.spare < 0) Fail();
  }
  for (const ChildPlan::Move& move : plan.moves) CloseInChild(move.from);
  for (int fd : plan.owner_ends) CloseInChild(fd);
  for (const ChildPlan::Move& move : plan.moves)
    if (dup2(move.spare, move.to) < 0) Fail();  // the copy is not close-on-exec
}

// Points each standard descriptor that no pipe took at "/dev/null", opened
// once and kept clear of the numbers it is copied onto.
void NullUnmappedStandardDescriptors(const ChildPlan& plan) {
  int null_fd = -1;
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    if (IsMapped(plan, std_fd)) continue;
    if (null_fd < 0) {
      const int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (opened < 0) Fail();
      null_fd = fcntl(opened, F_DUPFD_CLOEXEC, plan.highest_mapped + 1);
      if (null_fd < 0) Fail();
      if (opened != std_fd) CloseInChild(opened);
    }
    if (dup2(null_fd, std_fd) < 0) Fail();
  }
}

}  // namespace

void RunChildPlan(ChildPlan& plan) noexcept {
  if (!plan.working_directory.empty() && chdir(plan.working_directory.c_str()) != 0) Fail();
  MovePipes(plan);
  if (!plan.keep_standard_descriptors) NullUnmappedStandardDescriptors(plan);
  if (!plan.environment_ok) Fail();
  CloseInheritedDescriptors(plan.keep.data(), plan.keep.size(), plan.open_max);
  ResetCaughtSignals();
  UnblockAllSignals();
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  Fail();
}

}  // namespace LinuxEx
