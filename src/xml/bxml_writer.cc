// Binary XML output: names numbered on first use, varint lengths, UTF-8 texts.
#include "xml/bxml_writer.h"

#include <map>
#include <string>

#include "common/text_conversion.h"
#include "xml/bxml_format.h"

namespace {

// Output is gathered and handed to the file in pieces of about this size.
constexpr size_t kFlushSize = 64 * 1024;

// Writes one document: the name table and the next id belong to a single stream, so another tree
// needs a new object.
class BxmlWriter {
 public:
  explicit BxmlWriter(o_file& file) : file_(file) {}

  void WriteDocument(const xml_element& root) {
    out_.append(reinterpret_cast<const char*>(bxml::kMagic), sizeof bxml::kMagic);
    out_.push_back(static_cast<char>(bxml::kVersionOld));
    out_.push_back(static_cast<char>(bxml::kFlagWritten));
    WriteElement(root);
    Drain();
  }

 private:
  // 300 is written as AC 02, and 0 as the single byte 00.
  void WriteVarint(uint32_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>(0x80 | (value & 0x7F)));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }

  void WriteName(const std::string& name) {
    auto it = names_.find(name);
    if (it != names_.end()) {
      WriteVarint(it->second);
      return;
    }
    // Ids are given in the order the names are written, and the definition follows its id at once,
    // because a reader takes the first appearance of an id as the place of its name.
    uint32_t id = next_id_++;
    names_.emplace(name, id);
    WriteVarint(id);
    WriteVarint(static_cast<uint32_t>(name.size()));
    out_ += name;
  }

  // The UTF-8 form up to the first NUL unit, with its length.
  void WriteString(const WString& text) {
    std::string utf8;
    Common::WideToUtf8(utf8, text.data(), text.size());
    WriteVarint(static_cast<uint32_t>(utf8.size()));
    out_ += utf8;
  }

  void WriteElement(const xml_element& e) {
    if (file_.InError()) return;
    if (e.attributes.size() > bxml::kMaxAttributes) {
      // The gathered bytes go out before the error is set, since Drain writes nothing to a file
      // that holds one.
      Drain();
      if (!file_.InError())
        file_.SetError(Common::Error::WithParams(
            kFileNotSupported, FileErrorMessage(kFileNotSupported), OV_PLACE("bxml_write_element"),
            {Common::ErrorParam::Narrow("element", e.name),
             Common::ErrorParam::Number("attributes", e.attributes.size())}));
      return;
    }
    WriteName(e.name);
    out_.push_back(static_cast<char>(e.attributes.size()));
    for (const auto& [name, value] : e.attributes) {
      WriteName(name);
      WriteString(value);
    }
    // The count is taken from the children, not from the texts. Missing texts are written as empty
    // strings, so the slots always match it.
    WriteVarint(static_cast<uint32_t>(e.children.size() + 1));
    WriteString(e.texts.empty() ? WString() : e.texts[0]);
    for (size_t i = 0; i < e.children.size(); ++i) {
      // Checked between children only, so the buffer can pass the limit by what one element writes
      // before its next child.
      if (out_.size() >= kFlushSize) Drain();
      WriteElement(*e.children[i]);
      WriteString(i + 1 < e.texts.size() ? e.texts[i + 1] : WString());
    }
  }

  void Drain() {
    if (!out_.empty() && !file_.InError()) Write(file_, out_.data(), out_.size());
    // Cleared after an error too, so a failed file does not make the buffer grow.
    out_.clear();
  }

  o_file& file_;
  std::string out_;
  std::map<std::string, uint32_t> names_;
  uint32_t next_id_ = 0;
};

}  // namespace

bool bxml_write(const xml_holder& holder, o_file& file) {
  if (holder) BxmlWriter(file).WriteDocument(*holder);
  return !file.InError();
}
