// The storage directory, its iterator and its entry identifier.
#include "storage/storage_dir.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "file/file.h"
#include "file/file_error.h"
#include "storage/dir_essence.h"

namespace QStorage::File {

namespace {

// Presents a shared DirEssence as a directory with files, subdirectories and iterators. The
// FullPath overloads turn a name, an iterator or an identifier into a full path, and the state
// then does the work. Most operations go through Run, which turns exceptions into the directory's
// stored error, so a null result has its reason there. Iterators carry their own error and, when
// they list this directory, page through the same state.
WString WithSlash(const WString& path) {
  return !path.empty() && path.back() == u'/' ? path : path + u'/';
}

// Splits a full path after its last "/": the parent keeps the "/".
void SplitLast(const WString& full, WString& parent, WString& last) {
  // "/a/b" splits into "/a/" and "b". "/a/" splits into "/a/" and an empty last part, which
  // MakeIterator takes as a request for a listing.
  const size_t slash = full.rfind(u'/');
  if (slash == WString::npos) {
    parent.clear();
    last = full;
    return;
  }
  parent = full.substr(0, slash + 1);
  last = full.substr(slash + 1);
}

// The recorded line is the one in this helper, the same for all callers, so the function name is
// what tells them apart.
Common::Error InvalidUsage(const char* function) {
  return MakeFileError(kFileInvalidUsage,
                       Common::ErrorPlace{Common::PlaceFileConstant(__FILE__) + __LINE__, __FILE__,
                                          function, __LINE__});
}

// A paging step: the entry after `name` in the state's cache; on failure
// the name is emptied, the entry blanked and the failure returned.
Common::Error DoGetNext(const std::shared_ptr<DirEssence>& state, WString& name, DirEntry& entry) {
  try {
    entry = state->GetNextEntry(name);
    return Common::Error();
  } catch (const Common::Error& error) {
    // The empty name makes GetName return null, so a failed step cannot leave the previous entry
    // looking current.
    name.clear();
    entry = BlankDirEntry();
    return error;
  }
}

}  // namespace

// ---- Iterator ----

Iterator::Iterator(WString name, const DirEntry& entry, Pager pager, WString directory_path)
    : name_(std::move(name)),
      entry_(entry),
      pager_(std::move(pager)),
      directory_path_(WithSlash(directory_path)) {
  // An empty name means there is no entry, so the iterator starts out in the end-of-file state.
  if (name_.empty()) SetFileError(kFileEndOfFile, OV_PLACE("Iterator"));
}

Iterator::~Iterator() = default;

void Iterator::Next() {
  // The end or a failure sticks: while the error stands, further calls do not page again.
  if (InError()) return;
  if (!pager_) {
    // An iterator of one entry has nothing after it.
    name_.clear();
    entry_ = BlankDirEntry();
    SetFileError(kFileEndOfFile, OV_PLACE("Next"));
    return;
  }
  // The end of the listing also arrives as an error here, with the name and entry already blanked
  // by DoGetNext.
  Common::Error error = pager_(name_, entry_);
  if (error) SetError(error);
}

file_identifier* Iterator::GetIdentifier() {
  if (InError()) return nullptr;
  return new (std::nothrow) Identifier(GetFullPath());
}

const char16_t* Iterator::GetName() {
  return name_.empty() ? nullptr : name_.c_str();
}

uint64_t Iterator::Size() {
  return static_cast<uint64_t>(entry_.size);
}

uint64_t Iterator::GetAllocatedSize() {
  return static_cast<uint64_t>(entry_.allocatedSize);
}

FileType Iterator::GetFileType() {
  return static_cast<FileType>(entry_.type);
}

int64_t Iterator::GetModificationTime() {
  return entry_.modificationTime;
}

WString Iterator::GetFullPath() {
  // The constructor made sure that the directory path ends in "/", so plain joining is enough.
  return directory_path_ + name_;
}

// ---- Identifier ----

Identifier::~Identifier() = default;

file_identifier* Identifier::Clone() const {
  return new (std::nothrow) Identifier(path_);
}

// ---- PosixDir ----

PosixDir::PosixDir(std::shared_ptr<DirEssence> state)
    : state_(std::move(state)), path_(state_->Path()), path_with_slash_(WithSlash(path_)) {}

PosixDir::~PosixDir() = default;

// Clears the error first, so what is stored afterwards belongs to this operation. Exceptions other
// than Common::Error and bad_alloc pass through to the caller.
template <class Operation>
void PosixDir::Run(Operation operation) {
  SetError(Common::NoError());
  try {
    operation();
  } catch (const Common::Error& error) {
    SetError(error);
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("Run"));
  }
}

std::shared_ptr<DirEssence> PosixDir::StateFor(const WString& path) {
  // The directory's own path reuses its state and whatever that has cached. The comparison is
  // literal: "/a" and "/a/" count as different paths.
  return path == path_ ? state_ : state_->MakeFor(path);
}

// The FullPath overloads report bad arguments by throwing, so they have to be called inside Run
// for the error to be stored.
WString PosixDir::FullPath(const char16_t* name) {
  if (name == nullptr) throw InvalidUsage("FullPath");
  return state_->MakeFullPath(name);
}

WString PosixDir::FullPath(i_dir::iterator* entry) {
  auto* own = dynamic_cast<Iterator*>(entry);
  // The cast gives null for a null pointer as well as for a foreign iterator; an iterator at its
  // end is refused because it has no name.
  if (own == nullptr || own->GetName() == nullptr) throw InvalidUsage("FullPath");
  return own->GetFullPath();
}

WString PosixDir::FullPath(const file_identifier* id) {
  auto* own = dynamic_cast<const Identifier*>(id);
  if (own == nullptr) throw InvalidUsage("FullPath");
  return own->GetPath();
}

// The type of `name` selects the FullPath overload. If anything throws, `file` is still null and
// so is the result; otherwise ownership passes to the caller.
template <class Name>
ri_file* PosixDir::OpenForRead(Name name, bool share) {
  std::unique_ptr<ri_file> file;
  Run([&] { file = state_->OpenForRead(FullPath(name), share); });
  return file.release();
}

template <class Name>
rio_file* PosixDir::OpenForReadAppend(Name name, bool share) {
  std::unique_ptr<rio_file> file;
  Run([&] { file = state_->OpenForReadAppend(FullPath(name), share); });
  return file.release();
}

ri_file* PosixDir::OpenI(const char16_t* name, bool share) {
  return OpenForRead(name, share);
}

ri_file* PosixDir::OpenI(i_dir::iterator* entry, bool share) {
  return OpenForRead(entry, share);
}

ri_file* PosixDir::OpenI(const file_identifier* id, bool share) {
  return OpenForRead(id, share);
}

PosixDir* PosixDir::OpenDir(const char16_t* name) {
  std::unique_ptr<PosixDir> dir;
  Run([&] { dir = std::make_unique<PosixDir>(StateFor(FullPath(name))); });
  return dir.release();
}

PosixDir* PosixDir::OpenDir(i_dir::iterator* entry) {
  std::unique_ptr<PosixDir> dir;
  // The inner call gets the entry's path and the outer one resolves it as a name, so this follows
  // the same route as opening by name.
  Run([&] { dir = std::make_unique<PosixDir>(StateFor(FullPath(FullPath(entry).c_str()))); });
  return dir.release();
}

PosixDir* PosixDir::OpenDir(const file_identifier* id) {
  std::unique_ptr<PosixDir> dir;
  Run([&] { dir = std::make_unique<PosixDir>(StateFor(FullPath(FullPath(id).c_str()))); });
  return dir.release();
}

PosixDir* PosixDir::OpenDirOfFile(const char16_t*& path) {
  if (path == nullptr) {
    SetError(InvalidUsage("OpenDirOfFile"));
    return nullptr;
  }
  const WString text(path);
  const size_t slash = text.rfind(u'/');
  if (slash == WString::npos) return OpenDir(u".");
  PosixDir* dir = OpenDir(text.substr(0, slash + 1).c_str());
  // The caller's pointer moves only on success: for "/a/b.txt" the directory "/a/" is opened and
  // the pointer is left at "b.txt". A path without a slash opens "." and stays as it was.
  if (dir) path += slash + 1;
  return dir;
}

i_dir::iterator* PosixDir::MakeIterator(const WString& parent, const WString& name) {
  std::unique_ptr<Iterator> it;
  Run([&] {
    std::shared_ptr<DirEssence> state = StateFor(parent);
    WString first = name;
    DirEntry entry;
    try {
      // The name selects the lookup: empty takes the first entry of the listing, "/" stands for
      // the top directory itself, and anything else is looked up exactly.
      if (name.empty())
        entry = state->GetNextEntry(first);
      else if (name == u"/")
        entry = TopDirEntry();
      else
        entry = state->GetExact(name);
    } catch (const Common::Error& error) {
      // End of file is normal only for a listing. For a named entry it is rethrown and becomes the
      // directory's error, with a null result.
      if (error.Code() != kFileEndOfFile || !name.empty()) throw;
      // An empty listing: an iterator standing at its end.
      it = std::make_unique<Iterator>(WString(), BlankDirEntry(), nullptr, parent);
      return;
    }
    Iterator::Pager pager;
    // Only entries of this very directory can be stepped on from; others yield an iterator of one
    // entry. The pager holds its own reference to the state, so the iterator may outlive the
    // directory object.
    if (parent == path_ && name != u"/") {
      pager = [state](WString& n, DirEntry& e) { return DoGetNext(state, n, e); };
    }
    it = std::make_unique<Iterator>(std::move(first), entry, std::move(pager), parent);
  });
  return it.release();
}

i_dir::iterator* PosixDir::GetIterator() {
  return MakeIterator(path_, WString());
}

i_dir::iterator* PosixDir::GetIterator(const char16_t* name) {
  WString full;
  Run([&] { full = FullPath(name); });
  // This has to return before MakeIterator, whose own Run would clear the error just stored.
  if (InError()) return nullptr;
  WString parent, last;
  SplitLast(full, parent, last);
  return MakeIterator(parent, last);
}

i_dir::iterator* PosixDir::GetIterator(const file_identifier* id) {
  WString full;
  Run([&] { full = FullPath(id); });
  if (InError()) return nullptr;
  return GetIterator(full.c_str());
}

i_dir::iterator* PosixDir::GetSelfIterator() {
  // Splitting "/" would leave an empty last part and so start a listing instead of describing the
  // root.
  if (path_ == u"/") return MakeIterator(u"/", u"/");
  WString parent, last;
  SplitLast(path_, parent, last);
  return MakeIterator(parent, last);
}

const char16_t* PosixDir::GetPath() {
  // The pointer refers to a member string, so it is valid no longer than this directory object.
  return path_with_slash_.c_str();
}

// Gives 0 for the same path, 1 when `other` lies below this directory and 2 otherwise, including
// when this directory lies below `other`.
int32_t PosixDir::CompareDir(i_dir* other) {
  auto* storage = dynamic_cast<PosixDir*>(other);
  if (storage == nullptr) return 2;  // a directory of another kind is unrelated
  const WString& t = path_;
  const WString& o = storage->path_;
  if (t.size() > o.size()) return 2;
  // The shorter path must end at a component boundary: "/a" against "/ab" gives 2, while "/a"
  // against "/a/b" passes, as does "/" against "/a".
  if (!t.empty() && t.size() < o.size() && o[t.size() - 1] != u'/' && o[t.size()] != u'/') return 2;
  if (o.compare(0, t.size(), t) != 0) return 2;
  return t.size() == o.size() ? 0 : 1;
}

int32_t PosixDir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* first = dynamic_cast<const Identifier*>(a);
  auto* second = dynamic_cast<const Identifier*>(b);
  if (first == nullptr || second == nullptr) {
    SetError(InvalidUsage("CompareIDs"));
    // An identifier that is null or of another kind sorts before a usable one, and two such
    // compare equal; the error is set in either case.
    return first == second ? 0 : (first == nullptr ? -1 : 1);
  }
  const WString pa = first->GetPath();
  const WString pb = second->GetPath();
  const size_t common = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < common; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  // With a common prefix the lengths decide, so "ab" against "abcd" gives -2: callers should rely
  // on the sign only. The difference is taken in 64 bits and clamped so that narrowing cannot flip
  // that sign.
  const int64_t difference = static_cast<int64_t>(pa.size()) - static_cast<int64_t>(pb.size());
  return static_cast<int32_t>(std::clamp<int64_t>(difference, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void PosixDir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  try {
    state_->GetDriveSize(total, free, available);
  } catch (const Common::Error& error) {
    // On failure all three outputs read as the largest uint64 value. This method does not use Run,
    // so an earlier error stays in place when the call succeeds.
    total = free = available = static_cast<uint64_t>(-1);
    SetError(error);
  }
}

ro_file* PosixDir::OpenO(const char16_t* name, bool share) {
  return OpenForReadAppend(name, share);
}

ro_file* PosixDir::OpenO(i_dir::iterator* entry, bool share) {
  return OpenForReadAppend(entry, share);
}

ro_file* PosixDir::OpenO(const file_identifier* id, bool share) {
  return OpenForReadAppend(id, share);
}

rio_file* PosixDir::OpenIO(const char16_t* name, bool share) {
  return OpenForReadAppend(name, share);
}

rio_file* PosixDir::OpenIO(i_dir::iterator* entry, bool share) {
  return OpenForReadAppend(entry, share);
}

rio_file* PosixDir::OpenIO(const file_identifier* id, bool share) {
  return OpenForReadAppend(id, share);
}

rio_file* PosixDir::Create(const char16_t* name, bool share, const AccessRights*) {
  std::unique_ptr<rio_file> file;
  Run([&] { file = state_->CreateForReadAppend(FullPath(name), share); });
  return file.release();
}

void PosixDir::Remove(const char16_t* name) {
  Run([&] { state_->RemoveFile(FullPath(name)); });
}

void PosixDir::Rename(const char16_t* old_name, const char16_t* new_name) {
  // Both names are resolved before the state is called, so a null in either one renames nothing.
  Run([&] { state_->Rename(FullPath(old_name), FullPath(new_name)); });
}

void PosixDir::CreateDir(const char16_t* name, const AccessRights*) {
  Run([&] {
    WString parent, last;
    SplitLast(FullPath(name), parent, last);
    // No directory is made here; the call only decides whether the place is acceptable. "/a" has
    // the parent "/" and succeeds, while "/a/b" has the parent "/a/" and ends with
    // kFileNotSupported.
    if (parent != u"/") throw MakeFileError(kFileNotSupported, OV_PLACE("CreateDir"));
  });
}

// Fails whatever the argument, which is not even looked at, so a null name gives the same error.
void PosixDir::RemoveDir(const char16_t*) {
  Run([&] { throw MakeFileError(kFileNotSupported, OV_PLACE("RemoveDir")); });
}

}  // namespace QStorage::File
