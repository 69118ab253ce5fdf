// Naming rules and the path walk of the session tree.
#include "media/cd_image_names.h"

namespace {

constexpr size_t kIsoMaxNameUnits = 31;
constexpr int kIsoMaxDepth = 6;

bool IsSeparator(char16_t c) {
  return c == u'/' || c == u'\\';
}

}  // namespace

bool IsAllowedNameUnit(char16_t c) {
  if (c < 32) return false;
  switch (c) {
    case u'"':
    case u'*':
    case u'/':
    case u':':
    case u';':
    case u'<':
    case u'>':
    case u'?':
    case u'\\':
    case u'|':
      return false;
    default:
      return true;
  }
}

std::string IsoNameOf(const WString& name) {
  if (name.empty() || name.size() > kIsoMaxNameUnits) return {};
  std::string out;
  bool dot = false;
  for (char16_t c : name) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || c == u'_') {
      out.push_back(static_cast<char>(c));
    } else if (c >= u'a' && c <= u'z') {
      out.push_back(static_cast<char>(c - u'a' + u'A'));
    } else if (c == u'.' && !dot) {
      dot = true;
      out.push_back('.');
    } else {
      return {};
    }
  }
  return out;
}

void AssignIsoName(CDImageFile& entry, const CDImageDir& parent) {
  std::string iso = IsoNameOf(entry.name);
  const CDImageKind kind = entry.GetKind();
  if (kind == kCDImageDirectory) {
    if (iso.find('.') != std::string::npos || parent.Depth() + 1 > kIsoMaxDepth) iso.clear();
  } else if (kind == kCDImageSpecial || kind == kCDImageSpecialUdf) {
    iso.clear();
  } else if (entry.size > kIsoMaxFileSize) {
    iso.clear();
  }
  entry.isoName = iso;
}

const char* NameProblem(const WString& name) {
  if (name.empty()) return "empty name";
  if (name.size() > kMaxComponentUnits) return "name longer than 110 units";
  for (char16_t c : name)
    if (!IsAllowedNameUnit(c)) return "character not allowed in a name";
  return nullptr;
}

WString TrimmedComponent(WString component) {
  while (!component.empty() && (component.back() == u'.' || component.back() == u' '))
    component.pop_back();
  return component;
}

bool WalkPath(CDImageDir& root, const WString& path, bool create, const CDImageTimestamp& stamp,
              CDImageDir** dir, WString* name, const char** why) {
  const char* unused = nullptr;
  const char*& reason = why ? *why : unused;
  CDImageDir* current = &root;
  size_t pos = 0;
  for (;;) {
    while (pos < path.size() && IsSeparator(path[pos])) ++pos;
    if (pos == path.size()) {
      reason = "path ends without a name";
      return false;
    }
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const WString component = TrimmedComponent(path.substr(pos, end - pos));
    if ((reason = NameProblem(component)) != nullptr) return false;
    if (end == path.size()) {
      *dir = current;
      *name = component;
      return true;
    }
    CDImageFile* found = current->Find(component);
    if (!found) {
      if (!create) {
        reason = "directory not found";
        return false;
      }
      auto made = std::make_unique<CDImageDir>(component, current, stamp);
      AssignIsoName(*made, *current);
      found = made.get();
      current->children.push_back(std::move(made));
    } else if (!found->IsDir()) {
      reason = "path component names a file";
      return false;
    }
    current = static_cast<CDImageDir*>(found);
    pos = end;
  }
}
