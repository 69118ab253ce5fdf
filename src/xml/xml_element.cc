// The element tree: attribute access and child insertion.
#include "xml/xml_element.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The value cut to its low bytes, the form the C number parsers read.
std::string LowBytes(const WString& value) {
  std::string narrow;
  narrow.reserve(value.size());
  for (char16_t unit : value) {
    // A zero unit would end the C string early, exactly as it does for the
    // C library; keep it so the parse stops there.
    narrow.push_back(static_cast<char>(unit & 0xFF));
  }
  return narrow;
}

}  // namespace

xml_element::xml_element(std::string element_name) : name(std::move(element_name)), texts(1) {}

// Children are released level by level so that destroying a very deep tree
// built in memory does not recurse once per level.
xml_element::~xml_element() {
  std::vector<std::unique_ptr<xml_element>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<xml_element> e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e->children) pending.push_back(std::move(c));
    e->children.clear();
  }
}

const WString* xml_element::FindAttribute(const std::string& attribute) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? nullptr : &it->second;
}

uint32_t xml_element::GetAttributeUInt(const std::string& attribute, uint32_t fallback) const {
  const WString* value = FindAttribute(attribute);
  if (value == nullptr) return fallback;
  std::string narrow = LowBytes(*value);
  unsigned long n = std::strtoul(narrow.c_str(), nullptr, 10);
  return static_cast<uint32_t>(n);
}

int64_t xml_element::GetAttributeInt64(const std::string& attribute, int64_t fallback) const {
  const WString* value = FindAttribute(attribute);
  if (value == nullptr) return fallback;
  std::string narrow = LowBytes(*value);
  return static_cast<int64_t>(std::strtoll(narrow.c_str(), nullptr, 10));
}

void xml_element::SetAttribute(const std::string& attribute, const WString& value) {
  attributes[attribute] = value;
}

void xml_element::SetAttributeUInt64(const std::string& attribute, uint64_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  WString wide;
  for (int i = 0; i < n; ++i) wide.push_back(static_cast<unsigned char>(digits[i]));
  SetAttribute(attribute, wide);
}

xml_element* xml_element::InsertChild(size_t text_position, std::unique_ptr<xml_element> child) {
  // The child goes between slot p-1 and the new slot p; position 0 has no
  // slot before it and is taken as 1.
  size_t p = text_position;
  if (p > texts.size()) p = texts.size();
  if (p == 0) p = 1;
  child->parent = this;
  xml_element* raw = child.get();
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(p - 1), std::move(child));
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(p), WString());
  return raw;
}
