// Defaults of the directory interfaces.
//
// Unlike the file defaults they store their error without looking at the one
// already held: a directory answers every call anew.
#include "file/dir.h"

DirChangeCallback::~DirChangeCallback() = default;

i_dir::~i_dir() = default;
si_dir::~si_dir() = default;
ri_dir::~ri_dir() = default;
o_dir::~o_dir() = default;
ro_dir::~ro_dir() = default;
rio_dir::~rio_dir() = default;

i_dir* i_dir::OpenSelf() {
  return nullptr;
}

i_dir* i_dir::OpenSpecialDir(uint32_t /*id*/) {
  SetFileError(kFileNotSupported, OV_PLACE("OpenSpecialDir"));
  return nullptr;
}

const char16_t* i_dir::GetPath() {
  return nullptr;
}

backupmedia::MediaKind i_dir::GetMediaKind() {
  return backupmedia::kMediaOther;
}

// The outputs are zeroed before the error is stored, so a caller that skips the slot still reads
// defined values.
void i_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  total = 0;
  free = 0;
  available = 0;
  SetFileError(kFileNotSupported, OV_PLACE("GetDriveSize"));
}

void i_dir::GetVolumeLabel(char16_t* buffer, uint32_t capacity) {
  // A zero capacity leaves no room even for the terminator, so nothing is written then.
  if (capacity != 0 && buffer != nullptr) buffer[0] = 0;
  SetFileError(kFileNotSupported, OV_PLACE("GetVolumeLabel"));
}

bool i_dir::IsPathSeparator(char16_t unit) {
  return unit == u'/' || unit == u'\\';
}

char16_t i_dir::GetPathSeparator() {
  return u'\\';
}

bool i_dir::IsCaseSensitive() {
  return false;
}

void i_dir::IOCTL(IoctlRequest* /*request*/) {
  SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
}

void i_dir::EnableNotification(DirChangeCallback* /*callback*/) {
  SetFileError(kFileNotSupported, OV_PLACE("EnableNotification"));
}

// Leaves the slot alone, so an error held from an earlier call survives this one.
void i_dir::CheckForChanges() {}

// Treats the entry as living in this directory: the result pairs a fresh object for "." with a
// clone of `id`. A null `id` gives the directory with a null identifier and stores no error of its
// own.
std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id) {
  i_dir* dir = OpenDir(u".");
  // Relies on OpenDir overwriting the slot; an error left from an earlier call would otherwise be
  // taken for a failure here.
  if (InError() || id == nullptr) return {dir, nullptr};
  file_identifier* copy = id->Clone();
  if (copy == nullptr) {
    // The caller gets both objects or neither once cloning fails, so the directory opened above
    // must be freed here.
    delete dir;
    SetFileError(kFileNoMemory, OV_PLACE("ResolveSymLinks"));
    return {nullptr, nullptr};
  }
  return {dir, copy};
}

// This and the following o_dir defaults ignore their arguments, so even a missing name gives
// kFileNotSupported.
void o_dir::CreateHardLink(const char16_t* /*new_name*/, const char16_t* /*existing_name*/) {
  SetFileError(kFileNotSupported, OV_PLACE("CreateHardLink"));
}

void o_dir::CreateSymLink(const char16_t* /*link_name*/, const char16_t* /*target*/) {
  SetFileError(kFileNotSupported, OV_PLACE("CreateSymLink"));
}

void o_dir::SetAccessRights(const char16_t* /*name*/, const AccessRights& /*rights*/) {
  SetFileError(kFileNotSupported, OV_PLACE("SetAccessRights"));
}

void o_dir::SetDOSAttributes(const char16_t* /*name*/, uint32_t /*attributes*/) {
  SetFileError(kFileNotSupported, OV_PLACE("SetDOSAttributes"));
}

void o_dir::SetUnixPermissions(const char16_t* /*name*/, uint32_t /*mode*/) {
  SetFileError(kFileNotSupported, OV_PLACE("SetUnixPermissions"));
}

void o_dir::SetUnixOwner(const char16_t* /*name*/, uint32_t /*user*/, uint32_t /*group*/) {
  SetFileError(kFileNotSupported, OV_PLACE("SetUnixOwner"));
}

void o_dir::CreateDeviceNode(const char16_t* /*name*/, FileType /*type*/, uint32_t /*mode*/,
                             uint32_t /*major*/, uint32_t /*minor*/) {
  SetFileError(kFileNotSupported, OV_PLACE("CreateDeviceNode"));
}

void o_dir::IOCTL(IoctlRequest* /*request*/) {
  SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
}

// Unlike the i_dir default, this yields a real object, because OpenDir is narrowed to rio_dir
// here.
rio_dir* rio_dir::OpenSelf() {
  return OpenDir(u".");
}

rio_dir* rio_dir::OpenSpecialDir(uint32_t /*id*/) {
  SetFileError(kFileNotSupported, OV_PLACE("OpenSpecialDir"));
  return nullptr;
}

// i_dir and o_dir each override IOCTL of their shared virtual base, so this class needs one final
// overrider. The qualified call bypasses virtual dispatch; an unqualified one would come back here
// and recurse.
void rio_dir::IOCTL(IoctlRequest* request) {
  i_dir::IOCTL(request);
}

// Converts the rio_dir result to its ro_dir base; null stays null, and the caller owns the object.
ro_dir* rio_dir::OpenDirO(const char16_t* name) {
  return OpenDir(name);
}

// `path` is passed on by reference, so the caller sees it moved to the last component.
ro_dir* rio_dir::OpenDirOfFileO(const char16_t*& path) {
  return OpenDirOfFile(path);
}
