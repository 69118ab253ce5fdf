// Listing the files of a volume for a caller who decides which a backup
// keeps: a depth-first walk over the directory indexes from the root, each
// buffer of entries offered in record order, the answers gathered into the
// file filter (one bit per MFT record). Also the filter's hand-over and the
// list of page files in the root directory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/shared_tables.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_traversal.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_file_info.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// Byte offsets inside a $FILE_NAME key, which starts right after the index entry's header.
constexpr uint32_t kKeyNameLength = 64, kKeyNamespace = 65, kKeyName = 66, kKeyAttributes = 56;
// NTFS marks directories with this bit in the key's attributes, not with the 0x10 that Win32 uses.
constexpr uint32_t kFileAttrDirectory = 0x10000000;
constexpr uint8_t kNamespaceWin32 = 1;
constexpr uint32_t kMaxNameUnits = 255;

// The $FILE_NAME key of a directory-index entry after the checks every
// listing walk makes; null for the last entry.
const uint8_t* CheckedKey(const uint8_t* entry, uint64_t recordCount) {
  if (Common::LoadLe32(entry + kEntryFlagsOffset) & kIndexEntryLast) return nullptr;
  const uint32_t keyLength = Common::LoadLe16(entry + kEntryKeyLengthOffset);
  // The key must reach past byte 65 before its name length, at byte 64, may be read for the second
  // check.
  if (keyLength <= 65 || RecordNumber(Common::LoadLe64(entry)) >= recordCount)
    throw CorruptIndex(OV_PLACE("ProcessRecord"));
  const uint8_t* key = entry + kIndexEntryHeader;
  if (keyLength < kKeyName + 2u * key[kKeyNameLength])
    throw CorruptIndex(OV_PLACE("ProcessRecord"));
  return key;
}

// The caller's buffer needs room for the name and a terminating zero, at most 256 units.
void CopyName(const uint8_t* key, char16_t* out) {
  const uint32_t units = key[kKeyNameLength];
  for (uint32_t i = 0; i < units; ++i) out[i] = Common::LoadLe16(key + kKeyName + 2 * i);
  out[units] = 0;
}

bool IsPagefileKey(const uint8_t* key, bool root) {
  const uint32_t units = key[kKeyNameLength];
  // The limit keeps the copy inside the 13-unit buffer; pagefile.sys fills it exactly with 12
  // units and the zero.
  if (units > 12) return false;
  char16_t name[13];
  CopyName(key, name);
  return IsPagefileNameW(name, root);
}

// Gathers the page files named in one directory.
class ExcludePagefilesTraverser : public IndexTraverser {
 public:
  ExcludePagefilesTraverser(uint64_t recordCount, NTFSProcessor::FileList& list)
      : recordCount_(recordCount), list_(list) {}
  void ProcessRecord(int64_t, const uint8_t* entry) override {
    const uint8_t* key = CheckedKey(entry, recordCount_);
    if (key != nullptr && IsPagefileKey(key, true)) list_.Add(Common::LoadLe64(entry));
  }

 private:
  uint64_t recordCount_;
  NTFSProcessor::FileList& list_;
};

// One directory still to be listed or being listed.
struct DirectoryNode {
  uint64_t reference = 0;
  // Empty for the root, otherwise led by a slash and without one at the end.
  std::u16string path;
  std::vector<uint8_t> image;  // the record as the sink's lookups left it
  int32_t decision = IncludeAndEnter;
  // Keeps the ancestors alive while a descendant is pending, because Include walks up this chain.
  std::shared_ptr<DirectoryNode> parent;
};

}  // namespace

// The listing walk: offers the entries of the directory being listed, one
// buffer at a time, and queues the subdirectories to enter.
class NTFSProcessor::FileFilterTraverser : public IndexTraverser {
 public:
  FileFilterTraverser(NTFSProcessor& processor, FileFilterCallback* sink, int32_t tag)
      : processor_(processor), sink_(sink), tag_(tag), probe_(processor, false) {
    filter_.Init(processor.mftRecordCount_);
    // System records are set in advance, so they stay in the filter whatever the sink answers.
    filter_.SetRange(0, std::min<uint64_t>(kFirstUserRecord, filter_.Count()), true);
  }

  void Enter(std::shared_ptr<DirectoryNode> node, uint64_t directoryReference) {
    current_ = std::move(node);
    directory_ = directoryReference;
    queued_.clear();
  }
  // The subdirectories queued while listing the current one, in order.
  std::vector<std::shared_ptr<DirectoryNode>>& Queued() { return queued_; }
  Bitmap& Filter() { return filter_; }
  FileRecord& Probe() { return probe_; }

  void ProcessRecord(int64_t, const uint8_t* entry) override {
    const uint8_t* key = CheckedKey(entry, processor_.mftRecordCount_);
    if (key == nullptr) return;
    const uint64_t parent = Common::LoadLe64(key);
    // An entry must name the directory being listed as its parent, in record and sequence number
    // alike; otherwise the index and the file disagree.
    if (RecordNumber(parent) != RecordNumber(directory_) ||
        SequenceNumber(parent) != SequenceNumber(directory_))
      throw InvalidFileReference(OV_PLACE("CheckFileRef"));
    // Only the pointer is kept, so the traversal's buffer must stay unchanged until NextBuffer has
    // worked through the list and emptied it.
    gathered_.push_back(entry);
  }

  void NextBuffer() override;

 private:
  int32_t Decide(size_t i, const uint8_t* key, const char16_t* name);
  const uint8_t* DosKeyFor(size_t i);
  void Include(uint64_t record);
  void Queue(const uint8_t* entry, int32_t decision);

  NTFSProcessor& processor_;
  FileFilterCallback* sink_;
  int32_t tag_;
  FileRecord probe_;
  Bitmap filter_;
  std::shared_ptr<DirectoryNode> current_;
  uint64_t directory_ = 0;
  std::vector<const uint8_t*> gathered_;
  std::vector<std::shared_ptr<DirectoryNode>> queued_;
  std::u16string path_;
};

void NTFSProcessor::FileFilterTraverser::NextBuffer() {
  if (gathered_.empty()) return;
  // Sorting by record number also puts the several names of one file side by side, which the check
  // below and DosKeyFor depend on.
  std::stable_sort(gathered_.begin(), gathered_.end(), [](const uint8_t* a, const uint8_t* b) {
    return RecordNumber(Common::LoadLe64(a)) < RecordNumber(Common::LoadLe64(b));
  });
  for (size_t i = 1; i < gathered_.size(); ++i) {
    const uint64_t a = Common::LoadLe64(gathered_[i - 1]), b = Common::LoadLe64(gathered_[i]);
    // Two names of one record must carry the same sequence number, or one of them is stale.
    if (RecordNumber(a) == RecordNumber(b) && a != b)
      throw InvalidFileReference(OV_PLACE("NextBuffer"));
  }
  path_ = current_->path;
  path_ += u'/';
  const size_t nameStart = path_.size();
  // Room for the longest name is made once, and each entry's name is written over the last. In
  // /docs the names start at unit 6, and the terminating zero, not the string's size, marks the
  // end of the path.
  path_.resize(nameStart + kMaxNameUnits + 1);
  for (size_t i = 0; i < gathered_.size(); ++i) {
    const uint8_t* entry = gathered_[i];
    const uint8_t* key = entry + kIndexEntryHeader;
    CopyName(key, path_.data() + nameStart);
    const int32_t d = Decide(i, key, path_.data() + nameStart);
    const uint64_t record = RecordNumber(Common::LoadLe64(entry));
    // EnterOnly sets no bit here: such a directory joins the filter only when something below it
    // is included.
    if (d == IncludeFile || d == IncludeAndEnter || d == IncludeTree) Include(record);
    if ((Common::LoadLe32(key + kKeyAttributes) & kFileAttrDirectory) &&
        (d == IncludeAndEnter || d == IncludeTree || d == EnterOnly))
      Queue(entry, d);
  }
  gathered_.clear();
}

// The order of the tests sets their priority: system records are taken before an earlier filter or
// the page file rule can drop them, and the sink is asked only about what no rule has settled.
int32_t NTFSProcessor::FileFilterTraverser::Decide(size_t i, const uint8_t* key,
                                                   const char16_t* name) {
  const uint64_t reference = Common::LoadLe64(gathered_[i]);
  const uint64_t record = RecordNumber(reference);
  const uint32_t units = key[kKeyNameLength];
  // The root directory lists itself under this name, and entering it again would never end.
  if (units == 1 && name[0] == u'.') return Exclude;
  if (record < kFirstUserRecord) return IncludeTree;
  // A filter already in force narrows the new one, since files it leaves out are not offered
  // again.
  if (processor_.fileFilterSet_ &&
      (record >= processor_.fileFilter_.Count() || !processor_.fileFilter_.Get(record)))
    return Exclude;
  // A DOS name is only the short form of a Win32 name, which is offered itself with the short key
  // attached.
  if (key[kKeyNamespace] == kNamespaceDos) return Exclude;
  if (processor_.excludePagefiles_ && IsPagefileKey(key, current_->path.empty())) return Exclude;
  // Everything below an IncludeTree directory inherits the answer without a call to the sink.
  if (current_->decision == IncludeTree) return IncludeTree;
  const bool win32 = key[kKeyNamespace] == kNamespaceWin32;
  FileInfo info(reference, path_.c_str(), name, key, win32 ? DosKeyFor(i) : nullptr, win32, probe_,
                tag_);
  const int32_t d = sink_->OnFile(info);
  // An answer outside the known range ends the whole walk as a cancellation.
  if (d < IncludeFile || d > EnterOnly) throw Canceled(OV_PLACE("NextBuffer"));
  return d;
}

// Searches outwards from entry i, first backwards and then forwards, and stops where the record
// number changes. It sees only the gathered buffer, so it returns null when the DOS name lies in
// another one.
const uint8_t* NTFSProcessor::FileFilterTraverser::DosKeyFor(size_t i) {
  const uint64_t record = RecordNumber(Common::LoadLe64(gathered_[i]));
  auto dos = [&](size_t k) {
    return RecordNumber(Common::LoadLe64(gathered_[k])) == record &&
           gathered_[k][kIndexEntryHeader + kKeyNamespace] == kNamespaceDos;
  };
  for (size_t k = i; k-- > 0 && RecordNumber(Common::LoadLe64(gathered_[k])) == record;)
    if (dos(k)) return gathered_[k] + kIndexEntryHeader;
  for (size_t k = i + 1;
       k < gathered_.size() && RecordNumber(Common::LoadLe64(gathered_[k])) == record; ++k)
    if (dos(k)) return gathered_[k] + kIndexEntryHeader;
  return nullptr;
}

void NTFSProcessor::FileFilterTraverser::Include(uint64_t record) {
  filter_.Set(record, true);
  // Including a file also includes the directories that lead to it. If /a and /a/b were EnterOnly
  // and /a/b/c is included, b and then a are set. The climb stops at the first node with another
  // decision, because that one and its ancestors were handled earlier; changing the decision here
  // spares later files the same climb.
  for (DirectoryNode* n = current_.get(); n != nullptr && n->decision == EnterOnly;
       n = n->parent.get()) {
    filter_.Set(RecordNumber(n->reference), true);
    n->decision = IncludeAndEnter;
  }
}

void NTFSProcessor::FileFilterTraverser::Queue(const uint8_t* entry, int32_t decision) {
  auto node = std::make_shared<DirectoryNode>();
  node->reference = Common::LoadLe64(entry);
  // The offset skips the directory's path and the slash, and reading as a C string drops the
  // unused tail of path_.
  node->path = current_->path + u'/' + (path_.c_str() + current_->path.size() + 1);
  node->decision = decision;
  node->parent = current_;
  // If the sink's lookups loaded this very record, its image is kept to save a second read. The
  // number is compared because the probe may still hold the record of an earlier entry.
  if (probe_.Loaded() && probe_.Number() == RecordNumber(node->reference)) {
    node->image.resize(probe_.Size());
    probe_.Save(node->image.data());
  }
  queued_.push_back(std::move(node));
}

void NTFSProcessor::TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool) {
  MinimalReadControlStructures();
  if (sink == nullptr) return;  // nobody to offer the entries to
  FileRecord record(*this, false);
  record.Load(kRecordRoot);
  FileFilterTraverser traverser(*this, sink, tag);
  auto root = std::make_shared<DirectoryNode>();
  root->reference = MakeFileReference(kRecordRoot, record.Sequence());
  // Pending directories, the next one last.
  std::vector<std::shared_ptr<DirectoryNode>> pending;
  for (std::shared_ptr<DirectoryNode> node = root; node != nullptr;) {
    if (!record.IsDirectory()) throw CorruptIndex(OV_PLACE("TraverseDirectoryTree"));
    traverser.Enter(node, MakeFileReference(record.Number(), record.Sequence()));
    {
      File file(record);
      TraverseIndex(*this, file, u"$I30", 4, traverser);
    }
    auto& queued = traverser.Queued();
    // The children are pushed in reverse, so the first one queued is on top and is popped next.
    // This gives a depth-first walk in record order within each buffer.
    pending.insert(pending.end(), queued.rbegin(), queued.rend());
    queued.clear();
    node.reset();
    // Lets go of the traverser's hold on the finished node, which then lives on only through
    // queued descendants.
    traverser.Enter(nullptr, 0);
    if (pending.empty()) break;
    node = std::move(pending.back());
    pending.pop_back();
    if (!node->image.empty())
      record.Load(RecordNumber(node->reference), node->image.data());
    else
      record.Load(RecordNumber(node->reference));
    // The record may have been reused since the entry was written, so its sequence number must
    // match the reference.
    record.CheckFileRef(node->reference);
    node->image = std::vector<uint8_t>();
  }
  // The new filter takes over only after the complete walk, because Decide consults the old one
  // throughout; an exception on the way leaves the old one in place.
  fileFilter_.Swap(traverser.Filter());
  fileFilterSet_ = true;
}

void NTFSProcessor::GetFilterBitmap(Bitmap* filter) {
  // The bits change hands by a swap, so fileFilter_ is left with what the caller's bitmap held.
  if (filter != nullptr) filter->Swap(fileFilter_);
}

void NTFSProcessor::SetFileFilterBitmap(const Bitmap* filter) {
  fileFilter_.Assign(*filter);
  fileFilterSet_ = true;
}

// Returns null both when page files are not to be excluded and when the root names none. A
// returned list is sorted and not empty, ready for Find.
std::unique_ptr<NTFSProcessor::FileList> NTFSProcessor::ListPagefiles() {
  if (!excludePagefiles_) return nullptr;
  FileRecord record(*this, false);
  record.Load(kRecordRoot);
  File file(record);
  auto list = std::make_unique<FileList>();
  ExcludePagefilesTraverser traverser(mftRecordCount_, *list);
  TraverseIndex(*this, file, u"$I30", 4, traverser);
  if (list->Count() == 0) return nullptr;
  list->Sort();
  return list;
}

}  // namespace resizer
