// Support shared by the XML fuzz harnesses: files over the fuzzer's bytes
// and the check that a tree read back after writing is the same tree.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "file/file.h"
#include "xml/xml_element.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

class FuzzInput : public i_file {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    uint64_t n = std::min<uint64_t>(size, size_ - position_);
    memcpy(buffer, data_ + position_, n);
    position_ += n;
    count = n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

class FuzzOutput : public o_file {
 public:
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    bytes.append(static_cast<const char*>(data), size);
    count = size;
  }
  std::string bytes;
};

inline bool SameTree(const xml_element& a, const xml_element& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts ||
      a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(*a.children[i], *b.children[i])) return false;
  return true;
}

// True when binary XML can carry the tree: no NUL unit (a text ends there)
// and at most 255 attributes per element.
inline bool FitsBinary(const xml_element& e) {
  if (e.attributes.size() > 255) return false;
  for (const auto& [name, value] : e.attributes)
    if (value.find(u'\0') != WString::npos) return false;
  for (const WString& t : e.texts)
    if (t.find(u'\0') != WString::npos) return false;
  for (const auto& c : e.children)
    if (!FitsBinary(*c)) return false;
  return true;
}

// True when every name is one the text reader takes (binary XML carries any bytes).
inline bool NamesAreXml(const xml_element& e) {
  auto is_name = [](const std::string& n) {
    if (n.empty()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(n[i]);
      bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
      if (!start && (i == 0 || !((c >= '0' && c <= '9') || c == '-' || c == '.'))) return false;
    }
    return true;
  };
  if (!is_name(e.name)) return false;
  for (const auto& [name, value] : e.attributes)
    if (!is_name(name)) return false;
  for (const auto& c : e.children)
    if (!NamesAreXml(*c)) return false;
  return true;
}

// Writes the tree with `flags`, reads it back and traps unless it is the same.
inline void CheckRoundTrip(const xml_holder& tree, uint32_t flags) {
  FuzzOutput out;
  xml_save(tree, out, flags);
  if (out.InError()) __builtin_trap();
  FuzzInput in(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size());
  xml_holder back;
  uint32_t line = 0, column = 0;
  if (!xml_load(back, in, line, column) || !SameTree(*tree, *back)) __builtin_trap();
}
