// FileProxy: an output file that stands in front of another one it owns and
// passes work on to it. The volume-file limiters (speed, size, free space)
// derive from it and supply Write.
#pragma once

#include <memory>

#include "file/file.h"

namespace backupmedia {

class FileProxy : public o_file {
 public:
  // Takes `inner` over.
  explicit FileProxy(std::unique_ptr<o_file> inner);
  ~FileProxy() override;

  void Write(const void* data, uint64_t size, uint64_t& count) override = 0;
  // Nothing while the proxy holds an error; else the inner Flush, whose
  // error then moves into the proxy.
  void Flush() override;
  // Passed straight on; a failure stays with the inner file.
  void IOCTL(IoctlRequest* request) override;

  o_file* Inner() const { return inner_.get(); }

 protected:
  // Takes the inner file's error (or none) into this proxy's slot.
  void MoveInnerError() { error = inner_->TakeError(); }

  std::unique_ptr<o_file> inner_;
};

}  // namespace backupmedia
