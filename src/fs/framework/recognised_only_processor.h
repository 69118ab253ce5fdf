// Stand-in processors for file systems whose processors this build does not
// have yet: each recognises its volume by signature (so detection names it
// instead of taking it for a raw volume that could be overwritten), and
// refuses every other operation with "Unsupported file system.".
#pragma once

#include "fs/framework/unsupported_fs_processor.h"

namespace resizer {

class RecognisedOnlyProcessor : public UnsupportedFSProcessor {
 public:
  explicit RecognisedOnlyProcessor(int32_t type) : type_(type) {}
  int32_t GetType() override { return type_; }
  // Reads the probe window and tests the type's signature.
  void ReadSuperblock() override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void GetBitmap(Bitmap* used) override;
  void SetVolumeLabel(TargetParameters* target) override;
  void FixAfterRestore(TargetParameters* target) override;
  void GetIncrementalHash(void* arg1, void* arg2, void* arg3) override;
  void GetFSBitmaps(void* arg1, void* arg2) override;
  void TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash) override;

 private:
  int32_t type_;
};

// Registers the stand-in of `type` with its signature probe.
void RegisterRecognisedOnly(int32_t type);

}  // namespace resizer
