// xml_element: one node of an XML document tree, the form in which the
// program holds every XML document it reads or writes (the trace log read
// back for its event numbers, the archive trailer written as binary XML).
//
// An element keeps its texts in slots around its children: slot 0 is the
// text before the first child, slot i the text after child i, so there is
// always exactly one more slot than there are children. Names are narrow
// bytes as they stood in the input; attribute values and texts are UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/wstring.h"

struct xml_element {
  // A new element: the name, no attributes, no children, one empty text slot.
  explicit xml_element(std::string element_name);
  ~xml_element();
  xml_element(const xml_element&) = delete;
  xml_element& operator=(const xml_element&) = delete;

  // The value of the attribute `attribute`, null when absent (exact byte match).
  const WString* FindAttribute(const std::string& attribute) const;
  // The attribute's value, each unit cut to its low byte and parsed like
  // strtoul with base 10, cut to 32 bits; `fallback` when absent.
  uint32_t GetAttributeUInt(const std::string& attribute, uint32_t fallback) const;
  // As GetAttributeUInt, parsed like strtoll with base 10.
  int64_t GetAttributeInt64(const std::string& attribute, int64_t fallback) const;
  // Replaces the value of an existing attribute or inserts a new one.
  void SetAttribute(const std::string& attribute, const WString& value);
  // The number in decimal, as an attribute value.
  void SetAttributeUInt64(const std::string& attribute, uint64_t value);

  // Inserts `child` right after the text slot before `text_position` and a
  // new empty text slot right after it; this element becomes its parent.
  // kEnd (or any position past the last slot) appends it as the last child.
  // Returns the child.
  static constexpr size_t kEnd = static_cast<size_t>(-1);
  xml_element* InsertChild(size_t text_position, std::unique_ptr<xml_element> child);

  std::string name;
  std::map<std::string, WString> attributes;  // ordered byte-wise by name
  std::vector<std::unique_ptr<xml_element>> children;
  std::vector<WString> texts;  // children.size() + 1 slots
  xml_element* parent = nullptr;
};

// The owner of a document's root; empty when there is no document.
using xml_holder = std::unique_ptr<xml_element>;

// The deepest nesting the readers accept: deeper input is refused instead of
// growing the stack without bound.
inline constexpr uint32_t kXmlMaxDepth = 256;
