// Forwarding of the directory delegate.
#include "file/dir_delegate.h"

#include <utility>

// Runs each directory operation on the wrapped rio_dir and brings its outcome back. Most methods
// are a single macro line that packs the call into a lambda for Forward, which runs it on target_
// and then takes over the error it left. They differ mainly in the value given back when target_
// is empty. The separator and case queries bypass Forward, and a few other methods have their own
// answer for an empty target. target_ is tested anew in each call, so a subclass can set it
// between calls.
rio_dir_delegate::rio_dir_delegate(std::unique_ptr<rio_dir> target) : target_(std::move(target)) {}

rio_dir_delegate::~rio_dir_delegate() = default;

// `none` is the answer when nothing is wrapped and need not be null: CompareDir passes 2,
// GetMediaKind kMediaOther. `function` only labels the error with the delegate method that was
// called.
template <class R, class Call>
R rio_dir_delegate::Forward(R none, const char* function, Call&& call) {
  if (!target_) {
    SetFileError(kFileNotSupported, OV_PLACE(function));
    return none;
  }
  R result = call(*target_);
  // Taken after the call has finished, so a success also clears an older error here. Nothing tests
  // InError beforehand, and CreateDirPath needs that: it calls CreateDir right after
  // GetSelfIterator has failed.
  error = target_->TakeError();
  return result;
}

// Holds the `return` itself, so nothing after it in a method would run. `expr` reaches the wrapped
// directory through the lambda's parameter `t`. The lambda captures by reference and runs before
// Forward returns, while the method's arguments still exist.
#define OV_FORWARD(result_type, none, function, expr) \
  return Forward<result_type>(none, function, [&](rio_dir& t) { return expr; })
// Forward has to return something, so the lambda yields a dummy 0 that is dropped here. The
// expansion is one expression without `return` or final semicolon, which lets it stand under an
// `if`, as in CheckForChanges.
#define OV_FORWARD_VOID(function, expr)       \
  Forward<int>(0, function, [&](rio_dir& t) { \
    expr;                                     \
    return 0;                                 \
  })

ri_file* rio_dir_delegate::OpenI(const char16_t* name, bool share) {
  OV_FORWARD(ri_file*, nullptr, "OpenI", t.OpenI(name, share));
}
// An entry from GetIterator is the wrapped directory's own iterator, so it goes back without any
// unwrapping.
ri_file* rio_dir_delegate::OpenI(iterator* entry, bool share) {
  OV_FORWARD(ri_file*, nullptr, "OpenI", t.OpenI(entry, share));
}
ri_file* rio_dir_delegate::OpenI(const file_identifier* id, bool share) {
  OV_FORWARD(ri_file*, nullptr, "OpenI", t.OpenI(id, share));
}
// Later calls on the returned directory no longer pass through this delegate, so overrides in a
// subclass do not apply to it.
rio_dir* rio_dir_delegate::OpenDir(const char16_t* name) {
  OV_FORWARD(rio_dir*, nullptr, "OpenDir", t.OpenDir(name));
}
rio_dir* rio_dir_delegate::OpenDir(iterator* entry) {
  OV_FORWARD(rio_dir*, nullptr, "OpenDir", t.OpenDir(entry));
}
rio_dir* rio_dir_delegate::OpenDir(const file_identifier* id) {
  OV_FORWARD(rio_dir*, nullptr, "OpenDir", t.OpenDir(id));
}
// `path` refers to the caller's pointer and is captured by reference, so a change the wrapped
// directory makes to it reaches the caller.
rio_dir* rio_dir_delegate::OpenDirOfFile(const char16_t*& path) {
  OV_FORWARD(rio_dir*, nullptr, "OpenDirOfFile", t.OpenDirOfFile(path));
}
rio_dir* rio_dir_delegate::OpenSpecialDir(uint32_t id) {
  OV_FORWARD(rio_dir*, nullptr, "OpenSpecialDir", t.OpenSpecialDir(id));
}
i_dir::iterator* rio_dir_delegate::GetIterator() {
  OV_FORWARD(iterator*, nullptr, "GetIterator", t.GetIterator());
}
i_dir::iterator* rio_dir_delegate::GetIterator(const char16_t* name) {
  OV_FORWARD(iterator*, nullptr, "GetIterator", t.GetIterator(name));
}
i_dir::iterator* rio_dir_delegate::GetIterator(const file_identifier* id) {
  OV_FORWARD(iterator*, nullptr, "GetIterator", t.GetIterator(id));
}
i_dir::iterator* rio_dir_delegate::GetSelfIterator() {
  OV_FORWARD(iterator*, nullptr, "GetSelfIterator", t.GetSelfIterator());
}
const char16_t* rio_dir_delegate::GetPath() {
  OV_FORWARD(const char16_t*, nullptr, "GetPath", t.GetPath());
}

int32_t rio_dir_delegate::CompareDir(i_dir* other) {
  if (other == nullptr) return 2;
  if (other == static_cast<i_dir*>(this)) return 0;
  // The peer is unwrapped too, so the comparison runs between the two wrapped directories. The
  // early returns above and below leave the error slot as it was.
  auto* peer = dynamic_cast<rio_dir_delegate*>(other);
  if (peer == nullptr) return 2;
  // For a delegate over X and a peer over Y the result is X's answer about Y, for example the 1
  // that CreateDirPath takes as "X lies above Y". With nothing wrapped here it is 2, this time
  // with an error stored.
  OV_FORWARD(int32_t, 2, "CompareDir", t.CompareDir(peer->target_.get()));
}

int32_t rio_dir_delegate::CompareIDs(const file_identifier* a, const file_identifier* b) {
  OV_FORWARD(int32_t, 0, "CompareIDs", t.CompareIDs(a, b));
}
backupmedia::MediaKind rio_dir_delegate::GetMediaKind() {
  OV_FORWARD(backupmedia::MediaKind, backupmedia::kMediaOther, "GetMediaKind", t.GetMediaKind());
}

void rio_dir_delegate::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Cleared first because Forward skips the lambda when nothing is wrapped; the caller then reads
  // three zeros instead of unset values.
  total = free = available = 0;
  OV_FORWARD_VOID("GetDriveSize", t.GetDriveSize(total, free, available));
}

void rio_dir_delegate::GetVolumeLabel(char16_t* buffer, uint32_t capacity) {
  // An empty delegate uses the base class's version instead of storing kFileNotSupported.
  if (!target_) return rio_dir::GetVolumeLabel(buffer, capacity);
  OV_FORWARD_VOID("GetVolumeLabel", t.GetVolumeLabel(buffer, capacity));
}

bool rio_dir_delegate::IsPathSeparator(char16_t unit) {
  // The explicit rio_dir:: matters: an unqualified call would dispatch back to this override and
  // recurse.
  return target_ ? target_->IsPathSeparator(unit) : rio_dir::IsPathSeparator(unit);
}
char16_t rio_dir_delegate::GetPathSeparator() {
  return target_ ? target_->GetPathSeparator() : rio_dir::GetPathSeparator();
}
bool rio_dir_delegate::IsCaseSensitive() {
  return target_ ? target_->IsCaseSensitive() : rio_dir::IsCaseSensitive();
}

void rio_dir_delegate::IOCTL(IoctlRequest* request) {
  OV_FORWARD_VOID("IOCTL", t.IOCTL(request));
}
void rio_dir_delegate::EnableNotification(DirChangeCallback* callback) {
  OV_FORWARD_VOID("EnableNotification", t.EnableNotification(callback));
}
void rio_dir_delegate::CheckForChanges() {
  // With nothing wrapped this does nothing and keeps the current error, where Forward alone would
  // store kFileNotSupported.
  if (target_) OV_FORWARD_VOID("CheckForChanges", t.CheckForChanges());
}
// The alias is needed because the comma in the pair's template arguments would split the macro
// argument in two.
std::pair<i_dir*, file_identifier*> rio_dir_delegate::ResolveSymLinks(const file_identifier* id) {
  using Pair = std::pair<i_dir*, file_identifier*>;
  OV_FORWARD(Pair, Pair(nullptr, nullptr), "ResolveSymLinks", t.ResolveSymLinks(id));
}

ro_file* rio_dir_delegate::OpenO(const char16_t* name, bool share) {
  OV_FORWARD(ro_file*, nullptr, "OpenO", t.OpenO(name, share));
}
ro_file* rio_dir_delegate::OpenO(iterator* entry, bool share) {
  OV_FORWARD(ro_file*, nullptr, "OpenO", t.OpenO(entry, share));
}
ro_file* rio_dir_delegate::OpenO(const file_identifier* id, bool share) {
  OV_FORWARD(ro_file*, nullptr, "OpenO", t.OpenO(id, share));
}
rio_file* rio_dir_delegate::OpenIO(const char16_t* name, bool share) {
  OV_FORWARD(rio_file*, nullptr, "OpenIO", t.OpenIO(name, share));
}
rio_file* rio_dir_delegate::OpenIO(iterator* entry, bool share) {
  OV_FORWARD(rio_file*, nullptr, "OpenIO", t.OpenIO(entry, share));
}
rio_file* rio_dir_delegate::OpenIO(const file_identifier* id, bool share) {
  OV_FORWARD(rio_file*, nullptr, "OpenIO", t.OpenIO(id, share));
}
rio_file* rio_dir_delegate::Create(const char16_t* name, bool share, const AccessRights* rights) {
  OV_FORWARD(rio_file*, nullptr, "Create", t.Create(name, share, rights));
}

// Like the other void operations below, this reports success or failure only through the slot that
// Forward fills.
void rio_dir_delegate::Remove(const char16_t* name) {
  OV_FORWARD_VOID("Remove", t.Remove(name));
}
void rio_dir_delegate::Rename(const char16_t* old_name, const char16_t* new_name) {
  OV_FORWARD_VOID("Rename", t.Rename(old_name, new_name));
}
void rio_dir_delegate::CreateHardLink(const char16_t* new_name, const char16_t* existing_name) {
  OV_FORWARD_VOID("CreateHardLink", t.CreateHardLink(new_name, existing_name));
}
void rio_dir_delegate::CreateSymLink(const char16_t* link_name, const char16_t* target) {
  OV_FORWARD_VOID("CreateSymLink", t.CreateSymLink(link_name, target));
}
void rio_dir_delegate::CreateDir(const char16_t* name, const AccessRights* rights) {
  OV_FORWARD_VOID("CreateDir", t.CreateDir(name, rights));
}
void rio_dir_delegate::RemoveDir(const char16_t* name) {
  OV_FORWARD_VOID("RemoveDir", t.RemoveDir(name));
}
void rio_dir_delegate::SetAccessRights(const char16_t* name, const AccessRights& rights) {
  OV_FORWARD_VOID("SetAccessRights", t.SetAccessRights(name, rights));
}
void rio_dir_delegate::SetDOSAttributes(const char16_t* name, uint32_t attributes) {
  OV_FORWARD_VOID("SetDOSAttributes", t.SetDOSAttributes(name, attributes));
}
void rio_dir_delegate::SetUnixPermissions(const char16_t* name, uint32_t mode) {
  OV_FORWARD_VOID("SetUnixPermissions", t.SetUnixPermissions(name, mode));
}
void rio_dir_delegate::SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) {
  OV_FORWARD_VOID("SetUnixOwner", t.SetUnixOwner(name, user, group));
}
void rio_dir_delegate::CreateDeviceNode(const char16_t* name, FileType type, uint32_t mode,
                                        uint32_t major, uint32_t minor) {
  OV_FORWARD_VOID("CreateDeviceNode", t.CreateDeviceNode(name, type, mode, major, minor));
}
