// The files one run of a program reads and writes, checked before it
// writes anything: an output that shares bytes with an input, or with
// another output, is refused, whatever names reach them (see medium.h),
// and so is one written in place while it is mounted or held (in_use.h).
// Every path that writes an existing file or device in place passes here.
#pragma once

#include <string>
#include <vector>

#include "staged_output/medium.h"

namespace StagedOutput {

class RunFiles {
 public:
  // A file the run reads; `what` names it in a refusal ("IMAGE", "--keep").
  void Input(const std::string& what, const std::string& path);
  // A file the run writes. `mayBe`, when not empty, is the `what` of the
  // input this output may be the very same file or device as (a volume
  // moved in place, an image that follows itself): it may still share no
  // byte with it through another node. `inPlace`: an existing file is
  // written where it stands (a volume copied, formatted or mended), not
  // replaced whole; a block device always is.
  void Output(const std::string& what, const std::string& path, const std::string& mayBe = "",
              bool inPlace = false);
  // Why the first output that shares bytes with an input or an earlier
  // output, or that exists while it (or anything over its bytes) is
  // mounted or held, or while another process writes it or holds a lock
  // on it, is refused; "" when none is. A mounted output is refused
  // whether it would be written in place or replaced whole. An output that
  // exists is held from then to the end of the process (writers.h).
  // `heldPath`, when not null, gets the output's path where it is refused
  // as held by another (a writer or a lock of another process, a file the
  // system refuses: not a usage error), and stays empty otherwise.
  std::string Refusal(std::string* heldPath = nullptr) const;

 private:
  struct Named {
    std::string what, path, mayBe;
    Holding holding;
    bool inPlace = false;
  };
  std::vector<Named> inputs_, outputs_;
};

}  // namespace StagedOutput
