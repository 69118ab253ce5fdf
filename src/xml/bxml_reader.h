// Reading binary XML (bxml_format.h), versions 1 and 2. The readers turn the
// stream into events (xml_reader_interface); binary_reader builds the tree
// from them. xml_load hands the file over after the magic.
//
// Outside input is distrusted: a declared length is never allocated up
// front (bytes are taken in bounded pieces as the stream delivers them),
// varints longer than five bytes, a version 1 text count of 0 and nesting
// deeper than kXmlMaxDepth store 0x4000D (kFileCorrupted) "The file is corrupted." in the
// file, and a stream cut short stores 0x40002 (kFileEndOfFile). Once the file holds an error
// every read delivers nothing and the read ends with false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/wstring.h"
#include "file/file.h"
#include "xml/xml_element.h"

// The events of a reader; every one does nothing by default.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface();
  virtual void BeginDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void EndElement() {}
  virtual void Attribute(const std::string& /*name*/, const WString& /*value*/) {}
  virtual void Text(const WString& /*text*/) {}
  virtual void BinaryData(const std::string& /*bytes*/) {}
};

// Builds the tree into the caller's holder: the first element becomes the
// root (replacing what the holder owned), texts go to the last text slot of
// the open element, the first value of a repeated attribute wins, and binary
// data is dropped.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(xml_holder& holder) : holder_(holder) {}
  void BeginDocument() override;
  void StartElement(const std::string& name) override;
  void EndElement() override;
  void Attribute(const std::string& name, const WString& value) override;
  void Text(const WString& text) override;

 private:
  xml_holder& holder_;
  std::vector<xml_element*> stack_;  // open elements, not owned
};

// The base of the version readers: the file, the events and the name table.
class xml_reader_core {
 public:
  xml_reader_core(i_file& file, xml_reader_interface& events) : file_(file), events_(events) {}
  virtual ~xml_reader_core();
  xml_reader_core(const xml_reader_core&) = delete;
  xml_reader_core& operator=(const xml_reader_core&) = delete;

  // BeginDocument, the root element, EndDocument; true when the file holds
  // no error afterwards.
  bool Run();

 protected:
  // Reads one element with its subtree; false when there was none or the
  // read failed.
  virtual bool ReadElement() = 0;

  // A varint; on a read error the bits gathered so far.
  uint32_t ReadVarint();
  // A name reference. False only for id 0 when `end_allowed`.
  bool ReadName(std::string& name, bool end_allowed);
  // A varint length and that many bytes of UTF-8.
  WString ReadString();
  WString ReadUtf8(uint32_t length);
  // `length` raw bytes.
  std::string ReadBytes(uint32_t length);
  // A version 2 content item: binary data for an odd length, text for an even one.
  void ReadContentItem();
  // Stores 0x4000D (kFileCorrupted) in the file unless it holds an error already.
  void Corrupt(const Common::ErrorPlace& place);
  bool Failed() const { return file_.InError(); }

  // Entering and leaving an element; Enter refuses too deep a nesting.
  bool Enter();
  void Leave() { --depth_; }

  i_file& file_;
  xml_reader_interface& events_;
  std::map<uint32_t, std::string> ids_;

 private:
  // The next byte of the stream; 0 after a read error.
  unsigned char ReadByte();
  bool Fill();

  // Read-ahead over the file: bytes [next_, buffered_.size()) are unread.
  std::string buffered_;
  size_t next_ = 0;
  uint32_t depth_ = 0;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

 protected:
  bool ReadElement() override;
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

 protected:
  bool ReadElement() override;
};

// Reads the version and flag bytes and the rest of the stream after the
// magic. True when the version is supported and the file holds no error
// afterwards; another version returns false without reading further.
bool bxml_read(i_file& file, xml_reader_interface& events);
