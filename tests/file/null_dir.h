// The least a read-write directory must implement, for the file-layer tests:
// every operation a test does not override answers null (CompareDir: 2,
// not the same directory) and leaves the error slot alone.
#pragma once

#include "file/dir.h"

// Supplies fixed do-nothing answers for directory operations, so that a test's own directory class
// can derive from it and override just the calls it exercises. It keeps no state and forwards
// nothing from one overload to another, so a derived class must override each form of a call, by
// name, by iterator or by identifier, that its test reaches. Since a null answer comes without an
// error, code that looks at the error slot alone sees no failure.
class NullDir : public rio_dir {
 public:
  ri_file* OpenI(const char16_t*, bool) override { return nullptr; }
  ri_file* OpenI(iterator*, bool) override { return nullptr; }
  ri_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  rio_dir* OpenDir(const char16_t*) override { return nullptr; }
  rio_dir* OpenDir(iterator*) override { return nullptr; }
  rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
  // The caller's name pointer is left where it was.
  rio_dir* OpenDirOfFile(const char16_t*&) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const char16_t*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  int32_t CompareDir(i_dir*) override { return 2; }
  // Any two identifiers compare equal here, whatever they hold.
  int32_t CompareIDs(const file_identifier*, const file_identifier*) override { return 0; }
  ro_file* OpenO(const char16_t*, bool) override { return nullptr; }
  ro_file* OpenO(iterator*, bool) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
  rio_file* OpenIO(const char16_t*, bool) override { return nullptr; }
  rio_file* OpenIO(iterator*, bool) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
  rio_file* Create(const char16_t*, bool, const AccessRights*) override { return nullptr; }
  void Remove(const char16_t*) override {}
  void Rename(const char16_t*, const char16_t*) override {}
  void CreateDir(const char16_t*, const AccessRights*) override {}
  void RemoveDir(const char16_t*) override {}
};
