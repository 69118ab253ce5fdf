// The trailer writer over the binary XML writer.
#include "tool/online/trailer_writer.h"

#include <map>
#include <string>
#include <vector>

#include "file/buf_ofile.h"
#include "tool/online/packed_stream_format.h"
#include "xml/xml_element.h"
#include "xml/xml_writer.h"

namespace Backup::Online {

TrailerWriter::~TrailerWriter() = default;

namespace {

class TrailerWriterImpl final : public TrailerWriter {
 public:
  void Set(const WString& name, uint64_t value) override { values_[name] = value; }

  void Serialize(o_file& target) override {
    xml_holder root = std::make_unique<xml_element>(identifier_);
    // The element keeps its attributes ordered by their narrowed names.
    for (const auto& [name, value] : values_)
      root->SetAttributeUInt64(TrailerAttributeName(name), value);
    std::vector<unsigned char> bytes;
    buf_ofile buffer(bytes);
    xml_save(root, buffer, kXmlBinary);
    if (buffer.InError()) {
      target.SetError(buffer.TakeError());
      return;
    }
    Write(target, bytes.data(), bytes.size());
  }

 private:
  const std::string identifier_ = kTrailerIdentifier;
  std::map<WString, uint64_t> values_;  // ordered by 16-bit code units
};

}  // namespace

std::unique_ptr<TrailerWriter> CreateTrailerWriter() {
  return std::make_unique<TrailerWriterImpl>();
}

}  // namespace Backup::Online
