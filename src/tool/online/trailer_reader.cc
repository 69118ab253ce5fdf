// The trailer reader over the XML loader.
#include "tool/online/trailer_reader.h"

#include <string>

#include "file/file_error.h"
#include "tool/online/packed_stream_format.h"
#include "xml/xml_element.h"
#include "xml/xml_reader.h"

namespace Backup::Online {

TrailerReader::~TrailerReader() = default;

namespace {

class TrailerReaderImpl final : public TrailerReader {
 public:
  Common::Error Get(const WString& name, int64_t& value) override {
    if (top_ == nullptr) return MakeFileError(kFileNotSupported, OV_PLACE("Get"));
    std::string narrow = TrailerAttributeName(name);
    if (top_->FindAttribute(narrow) == nullptr)
      return MakeFileError(kFileNotSupported, OV_PLACE("Get"));
    value = top_->GetAttributeInt64(narrow, 0);
    return Common::Error();
  }

  Common::Error Deserialize(i_file& source) override {
    top_ = nullptr;
    uint32_t line = 0;
    uint32_t column = 0;
    bool loaded = xml_load(document_, source, line, column);
    if (!loaded || document_ == nullptr) {
      // A damaged trailer is refused as a whole, even when the part read
      // so far bears the right name.
      Common::Error refused = MakeFileError(kFileNotSupported, OV_PLACE("Deserialize"));
      Common::Error cause = source.TakeError();
      if (!cause.Empty()) refused.SetCause(cause);
      return refused;
    }
    if (document_->name != identifier_)
      return MakeFileError(kFileNotSupported, OV_PLACE("Deserialize"));
    top_ = document_.get();
    return Common::Error();
  }

 private:
  const std::string identifier_ = kTrailerIdentifier;
  xml_holder document_;         // the last document parsed
  xml_element* top_ = nullptr;  // its element, once accepted
};

}  // namespace

std::unique_ptr<TrailerReader> CreateTrailerReader() {
  return std::make_unique<TrailerReaderImpl>();
}

}  // namespace Backup::Online
