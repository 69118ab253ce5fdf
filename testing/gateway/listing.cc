// Listing keys in the three path layouts.
#include "listing.h"

#include "common/storage_name.h"

namespace GatewaySim {

// Chooses how stored files are named in a listing and builds that listing. LayoutOfSubject derives
// a layout from a certificate subject and never yields kAuto; ListingKey joins name and suffix for
// a layout, and ListFiles cuts the prefix from each key. Nothing here locks, so a caller of
// ListFiles must hold the mutex that guards the store.
bool LayoutFromName(const std::string& name, Layout* layout) {
  if (name == "auto") {
    *layout = Layout::kAuto;
  } else if (name == "consumer") {
    *layout = Layout::kConsumer;
  } else if (name == "enterprise") {
    *layout = Layout::kEnterprise;
  } else if (name == "admin") {
    *layout = Layout::kAdmin;
  } else {
    return false;
  }
  return true;
}

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::kAuto:
      return "auto";
    case Layout::kConsumer:
      return "consumer";
    case Layout::kEnterprise:
      return "enterprise";
    case Layout::kAdmin:
      return "admin";
  }
  return "?";
}

// A missing field and an empty one both give "". In "/O=x/CN=12#ann", O ends at the slash and
// gives "x", while CN runs to the end.
std::string SubjectField(const std::string& subject, const std::string& key) {
  size_t at = subject.find(key + "=");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 1;
  size_t end = subject.find(',', start);
  if (end == std::string::npos) end = subject.find('/', start);
  if (end == std::string::npos) end = subject.size();
  return subject.substr(start, end - start);
}

Layout LayoutOfSubject(const std::string& subject) {
  std::string cn = SubjectField(subject, "CN");
  if (cn.empty()) cn = SubjectField(subject, "commonName");
  if (cn == "Web access client") return Layout::kAdmin;
  if (!SubjectField(subject, "unstructuredName").empty()) return Layout::kConsumer;
  size_t hash = cn.find('#');
  // At most four digits may precede the '#', which also keeps `brand` from overflowing. "12#ann"
  // is enterprise, while "12345#ann" and "0000#ann" are consumer.
  if (hash == std::string::npos || hash == 0 || hash > 4) return Layout::kConsumer;
  unsigned brand = 0;
  for (size_t i = 0; i < hash; ++i) {
    if (cn[i] < '0' || cn[i] > '9') return Layout::kConsumer;
    brand = brand * 10 + static_cast<unsigned>(cn[i] - '0');
  }
  return brand >= 1 && brand <= 9999 ? Layout::kEnterprise : Layout::kConsumer;
}

std::string ListingKey(Layout layout, const FileKey& key) {
  switch (layout) {
    case Layout::kEnterprise:
      return key.suffix + "::" + key.name;
    case Layout::kAdmin:
      return key.suffix.empty() ? key.name : key.name + "::" + key.suffix;
    case Layout::kAuto:
    case Layout::kConsumer:
      break;
  }
  return key.name + "::" + key.suffix;
}

std::map<std::string, FileKey> ListFiles(Layout layout, Store& store, const std::string& prefix) {
  std::map<std::string, FileKey> entries;
  for (const auto& entry : store.files()) {
    std::string key = ListingKey(layout, entry.first);
    const size_t rest = Common::StorageNamePrefixEnd(key, prefix);
    // `rest` is the offset behind the prefix: key "box::a" with prefix "box::" gives 5 and lists
    // "a".
    if (rest == std::string_view::npos || rest >= key.size()) continue;
    // emplace keeps an entry already there, whereas assigning by key would let the last file win.
    entries.emplace(key.substr(rest), entry.first);
  }
  return entries;
}

}  // namespace GatewaySim
