// The three path layouts of the storage and the conversions of their names.
#include "storage/path_processor.h"

#include <limits>

#include "common/error.h"
#include "common/number_parse.h"
#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "file/file_error.h"

namespace QStorage::File {

namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Clamping has to come before the cast: a size of 2^64-1 cast directly would read as -1, which in
// a DirEntry means "not reported".
int64_t CapSize(uint64_t size) {
  return static_cast<int64_t>(size > kMaxSigned ? kMaxSigned : size);
}

const WString kSeparator = u"::";

// A colon at either edge is refused because it would blur the separator once the parts are joined:
// "a:" and "b" give "a:::b", where a search from the front splits after "a" and one from the back
// after "a:". The empty case can't come from SplitStoragePath, which drops empty components.
bool IsBadComponent(const WString& component) {
  return component.empty() || component.front() == u':' || component.back() == u':' ||
         component.find(kSeparator) != WString::npos;
}

// The enterprise and consumer layouts: the root, boxes below it, files in
// the boxes. Every decision is taken at construction.
class ProductPathProcessor : public PathProcessor {
 public:
  // Returning early on a bad component, or falling to the default with three or more, leaves all
  // three flags false, and the other methods then refuse the path. "/" is the root, "/box" a
  // directory, and "/box/a" valid but no directory. Components are counted after "." and ".." are
  // resolved, so "/box/a/x/.." still counts as two and is valid.
  explicit ProductPathProcessor(const WString& path) : components(SplitStoragePath(path)) {
    for (const WString& c : components)
      if (IsBadComponent(c)) return;
    switch (components.size()) {
      case 0:
        valid = directory = root = true;
        break;
      case 1:
        valid = directory = true;
        break;
      case 2:
        valid = true;
        break;
      default:
        break;
    }
  }

  bool IsValidPath() override { return valid; }

  // The order turns around between path and storage: the box comes first in the path but becomes
  // the suffix. "/box/a" gives name "a" and suffix "box"; "/box" gives an empty name, and the root
  // leaves both empty. Callers must ask IsValidPath first, as an invalid path throws here.
  void GetNameAndSuffix(std::string& name, std::string& suffix) override {
    if (!valid) throw MakeFileError(kFileInvalidUsage, OV_PLACE("GetNameAndSuffix"));
    suffix = components.empty() ? std::string() : ConvertToQstorage(components[0]);
    name = components.size() == 2 ? ConvertToQstorage(components[1]) : std::string();
  }

 protected:
  bool valid = false;
  bool directory = false;
  bool root = false;
  std::vector<WString> components;
};

// Consumer layout: the whole account is listed at once; its keys are
// "name::suffix", the suffix being the box.
class ConsumerPathProcessor : public ProductPathProcessor {
 public:
  using ProductPathProcessor::ProductPathProcessor;

  // The prefix stays empty even for a box, because the box stands at the end of a consumer key and
  // no prefix can select it. ExtractDirEntry does the narrowing instead, so each listed key has to
  // be passed through it.
  bool GetFileListPrefix(std::string& prefix) override {
    if (!valid) throw MakeFileError(kFileInvalidUsage, OV_PLACE("GetFileListPrefix"));
    prefix.clear();
    return directory;
  }

  bool ExtractDirEntry(const std::pair<const std::string, FileInfoData>& listed,
                       WString& entry_name, DirEntry& entry) override {
    entry_name.clear();
    entry = BlankDirEntry();
    if (!valid || !directory) throw MakeFileError(kFileInvalidUsage, OV_PLACE("ExtractDirEntry"));
    const WString key = ConvertFromQstorage(listed.first);
    if (root) {
      // For the root, key "a::B" yields the directory "B". Files "a::B" and "c::B" both yield "B",
      // and this method keeps no record of earlier entries, so a caller that needs distinct names
      // must drop the repeats itself.
      const size_t at = key.find(kSeparator);
      if (at == WString::npos) return false;
      WString rest = key.substr(at + kSeparator.size());
      if (!rest.empty()) {
        entry_name = std::move(rest);
        entry = DirectoryDirEntry();
      }
      return !entry_name.empty();
    }
    // A file of box B is listed as "name::B": the box is all that follows
    // the key's last separator (a part of it would let the files of other
    // boxes show), compared as the storage compares names, so the box lists
    // whole under any spelling of it, files that went in under another
    // spelling included.
    const size_t at = key.rfind(kSeparator);
    // The npos test must stay first: npos plus the separator's length wraps around to 1, and the
    // comparison would then look at an unrelated part of the key.
    if (at == WString::npos ||
        !Common::SameStorageName(std::u16string_view(key).substr(at + kSeparator.size()),
                                 components[0]))
      return false;
    // A key such as "::B" has nothing before the separator. It gives no entry, and the outputs
    // keep the empty name and blank entry set at the top.
    WString before = key.substr(0, at);
    if (!before.empty()) {
      entry_name = std::move(before);
      entry = FileDirEntry(listed.second);
    }
    return !entry_name.empty();
  }
};

// Enterprise layout: the root lists "box::..." keys, a box lists the keys
// under the prefix "box::".
class EnterprisePathProcessor : public ProductPathProcessor {
 public:
  using ProductPathProcessor::ProductPathProcessor;

  bool GetFileListPrefix(std::string& prefix) override {
    if (!valid) throw MakeFileError(kFileInvalidUsage, OV_PLACE("GetFileListPrefix"));
    if (!directory) {
      prefix.clear();
      return false;
    }
    // The separator is part of the prefix so that box "ab" does not also select the keys of a box
    // "abc". The root uses the empty prefix, which leaves the listing unrestricted.
    prefix = root ? std::string() : ConvertToQstorage(components[0]) + "::";
    return true;
  }

  bool ExtractDirEntry(const std::pair<const std::string, FileInfoData>& listed,
                       WString& entry_name, DirEntry& entry) override {
    entry_name.clear();
    entry = BlankDirEntry();
    if (!valid || !directory) throw MakeFileError(kFileInvalidUsage, OV_PLACE("ExtractDirEntry"));
    const WString key = ConvertFromQstorage(listed.first);
    // The name is whatever stands before the first separator: "x::y" gives "x". Without a
    // separator, find returns npos and substr keeps the whole key, so "x" also gives "x". Root and
    // box share this rule and differ only in the kind of entry reported.
    WString before = key.substr(0, key.find(kSeparator));
    if (before.empty()) return false;
    entry_name = std::move(before);
    entry = root ? DirectoryDirEntry() : FileDirEntry(listed.second);
    return true;
  }
};

// Administrator layout: a path is one full storage name, its components
// joined with nothing between them.
class AdminPathProcessor : public PathProcessor {
 public:
  // The slashes only separate components and are lost: "/a/b" and "/ab" both stand for the name
  // "ab". No component is checked for colons here, so a full name containing "::" can be given as
  // it is.
  explicit AdminPathProcessor(const WString& path) {
    for (const WString& c : SplitStoragePath(path)) name += ConvertToQstorage(c);
  }

  bool IsValidPath() override { return true; }

  // There is no split into files and directories in this layout. Any path is accepted as a listing
  // prefix, and the same text serves as a file name in GetNameAndSuffix, with an empty suffix.
  bool GetFileListPrefix(std::string& prefix) override {
    prefix = name;
    return true;
  }

  bool ExtractDirEntry(const std::pair<const std::string, FileInfoData>& listed,
                       WString& entry_name, DirEntry& entry) override {
    entry = BlankDirEntry();
    entry_name = ConvertFromQstorage(listed.first);
    if (entry_name.empty()) return false;
    entry = FileDirEntry(listed.second);
    return true;
  }

  void GetNameAndSuffix(std::string& out_name, std::string& suffix) override {
    out_name = name;
    suffix.clear();
  }

 private:
  std::string name;
};

}  // namespace

DirEntry BlankDirEntry() {
  return DirEntry{kEntryTypeUnknown, -1, -1, 0};
}

DirEntry TopDirEntry() {
  return DirEntry{kEntryTypeDirectory, 0, 0, 0};
}

DirEntry DirectoryDirEntry() {
  return DirEntry{kEntryTypeDirectory, 0, 0, 0};
}

DirEntry FileDirEntry(const FileInfoData& info) {
  return DirEntry{kEntryTypeFile, CapSize(info.logicalSize), CapSize(info.physicalSize),
                  static_cast<int64_t>(info.lastChangeTime)};
}

DirEntry MakeDirEntry(uint32_t type, const FileInfoData& info) {
  if (type == kEntryTypeFile) return FileDirEntry(info);
  return DirEntry{type, 0, 0, 0};
}

// For example, "/a/./b//../c" gives "a" and "c": the "." is skipped, the double slash adds
// nothing, and ".." removes "b".
std::vector<WString> SplitStoragePath(const WString& path) {
  std::vector<WString> components;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t slash = path.find(u'/', pos);
    if (slash == pos) {
      ++pos;
      continue;
    }
    const size_t end = slash == WString::npos ? path.size() : slash;
    WString component = path.substr(pos, end - pos);
    // The position moves past the component before the "." and ".." tests, since their continue
    // statements would otherwise loop on the same component forever.
    pos = slash == WString::npos ? path.size() : slash + 1;
    if (component == u".") continue;
    if (component == u"..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(std::move(component));
  }
  return components;
}

// The administrator flag wins over a brand, which is then not even parsed. For other clients a
// non-empty brand selects the enterprise layout; its number is only checked for range, so "0" and
// "10000" throw, and the value itself is not passed on.
std::unique_ptr<PathProcessor> Make(const ClientInfo& info, const WString& path) {
  if (info.admin) return std::make_unique<AdminPathProcessor>(path);
  if (!info.brand.empty()) {
    uint64_t brand = 0;
    if (!Common::WideStringToUInt64(brand, info.brand.c_str(), 10) || brand < 1 || brand > 9999)
      throw MakeFileError(kFileNotSupported, OV_PLACE("Make"));
    return std::make_unique<EnterprisePathProcessor>(path);
  }
  return std::make_unique<ConsumerPathProcessor>(path);
}

bool PathToStorageName(const ClientInfo& info, const WString& path, std::string& name,
                       std::string& suffix) {
  name.clear();
  suffix.clear();
  std::unique_ptr<PathProcessor> processor = Make(info, path);
  // Validity is asked first because GetNameAndSuffix throws for an invalid path, while this
  // function reports one by returning false. A true result does not mean a file: "/box" also
  // returns true, with an empty name.
  const bool valid = processor->IsValidPath();
  if (valid) processor->GetNameAndSuffix(name, suffix);
  return valid;
}

std::string ConvertToQstorage(const WString& text) {
  std::string out;
  if (!Common::WideToUtf8(out, text.c_str()))
    throw MakeFileError(kFileCorrupted, OV_PLACE("ConvertToQstorage"));
  return out;
}

WString ConvertFromQstorage(const std::string& text) {
  WString out;
  if (text.find('\0') != std::string::npos || !Common::Utf8ToWide(out, text.data(), text.size()))
    throw MakeFileError(kFileCorrupted, OV_PLACE("ConvertFromQstorage"));
  return out;
}

}  // namespace QStorage::File
