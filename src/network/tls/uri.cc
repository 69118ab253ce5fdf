// The URI parser (see uri.h).
#include "network/tls/uri.h"

#include "common/error.h"
#include "network/tls/tls_codes.h"

namespace Network {
namespace {

// Holds the parts and the whole text side by side; the text is never rebuilt from the parts. Code
// that changes a part must change whole_ as well, as RemoveFragment does.
class UriImpl : public Uri {
 public:
  UriImpl(WString scheme, WString authority, WString path, WString query, WString fragment,
          WString whole)
      : scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        path_(std::move(path)),
        query_(std::move(query)),
        fragment_(std::move(fragment)),
        whole_(std::move(whole)) {}

  const WString& GetScheme() const override { return scheme_; }
  const WString& GetAuthority() const override { return authority_; }
  const WString& GetPath() const override { return path_; }
  const WString& GetQuery() const override { return query_; }
  const WString& GetFragment() const override { return fragment_; }
  WString ToString() const override { return whole_; }

  void RemoveFragment() override {
    // For a text ending in a bare '#' the fragment is empty, so this returns early and the whole
    // text keeps its '#'.
    if (fragment_.empty()) return;
    fragment_.clear();
    size_t hash = whole_.find(u'#');
    if (hash != WString::npos) whole_.resize(hash);
  }

  std::unique_ptr<Uri> Clone() const override {
    return std::make_unique<UriImpl>(GetScheme(), GetAuthority(), GetPath(), GetQuery(),
                                     GetFragment(), ToString());
  }

 private:
  WString scheme_;
  WString authority_;
  WString path_;
  WString query_;
  WString fragment_;
  WString whole_;
};

}  // namespace

std::unique_ptr<Uri> CreateUri(const WString& text) {
  // In "C:\certs" the colon is at index 1, so the entire text becomes the path. A scheme of one
  // letter is therefore never recognised.
  size_t colon = text.find(u':');
  // No scheme, or the colon after a drive letter: a plain local path.
  if (colon == WString::npos || colon == 1)
    return std::make_unique<UriImpl>(u"file", WString(), text, WString(), WString(), text);

  WString scheme = text.substr(0, colon);
  // The size test comes first so that both index reads stay inside the text. With "file" the colon
  // is at 4, and at least 7 characters are needed.
  if (text.size() < colon + 3 || text[colon + 1] != u'/' || text[colon + 2] != u'/')
    throw Common::Error(kErrTlsMissing, text.c_str(), OV_PLACE("UriImpl"));

  WString authority, path, query, fragment;
  size_t start = colon + 3;
  size_t slash = text.find(u'/', start);
  if (slash == WString::npos) {
    authority = text.substr(start);
  } else {
    authority = text.substr(start, slash - start);
    size_t path_start = slash + 1;
    size_t question = text.find(u'?', path_start);
    size_t hash;
    if (question != WString::npos) {
      path = text.substr(path_start, question - path_start);
      hash = text.find(u'#', question + 1);
      size_t query_end = hash == WString::npos ? text.size() : hash;
      query = text.substr(question + 1, query_end - question - 1);
    } else {
      hash = text.find(u'#', path_start);
      size_t path_end = hash == WString::npos ? text.size() : hash;
      path = text.substr(path_start, path_end - path_start);
    }
    if (hash != WString::npos) fragment = text.substr(hash + 1);
  }
  return std::make_unique<UriImpl>(std::move(scheme), std::move(authority), std::move(path),
                                   std::move(query), std::move(fragment), text);
}

}  // namespace Network
