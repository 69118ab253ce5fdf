// Defaults of the directory iterator interface; none stores an error.
#include "file/dir_iterator.h"

// Supplies the answers for entry details that a concrete iterator does not override. Most are
// fixed "unknown" values; the long name and allocated size are derived from the mandatory getters.
i_dir::iterator::~iterator() = default;

const char16_t* i_dir::iterator::GetShortName() {
  return nullptr;
}
const char16_t* i_dir::iterator::GetLongName() {
  return GetName();
}
// Calls the virtual Size, so an iterator that implements only Size reports the same number for
// both.
uint64_t i_dir::iterator::GetAllocatedSize() {
  return Size();
}
int64_t i_dir::iterator::GetModificationTime() {
  return 0;
}
int64_t i_dir::iterator::GetChangeTime() {
  return 0;
}
int64_t i_dir::iterator::GetCreationTime() {
  return 0;
}
int64_t i_dir::iterator::GetAccessTime() {
  return 0;
}
// 0 would be a valid set with no attribute bits, so unknown needs a value of its own.
int32_t i_dir::iterator::GetDOSAttributes() {
  return -1;
}
int32_t i_dir::iterator::GetUnixPermissions() {
  return -1;
}
bool i_dir::iterator::IsHidden() {
  return false;
}
int32_t i_dir::iterator::GetUnixUser() {
  return -1;
}
int32_t i_dir::iterator::GetUnixGroup() {
  return -1;
}
uint32_t i_dir::iterator::GetLinkCount() {
  return 1;
}
uint32_t i_dir::iterator::GetDeviceMajor() {
  return 0;
}
uint32_t i_dir::iterator::GetDeviceMinor() {
  return 0;
}
uint64_t i_dir::iterator::GetFileId() {
  return 0;
}
const char16_t* i_dir::iterator::GetSymLinkTarget() {
  return nullptr;
}
