// The token replacer: an analyzer that writes each token's value in its place.
#include "common/token_replacer.h"

namespace Core {

void TokenReplacer::AddToken(const WString& token, const WString& value) {
  tokens_[token] = value;
}

TokenSet TokenReplacer::GetTokenNames() const {
  TokenSet set;
  for (const auto& entry : tokens_) set.names.insert(set.names.end(), entry.first);
  return set;
}

void TokenReplacer::Begin() {
  result_.clear();
}

void TokenReplacer::Token(const WString& token) {
  const auto found = tokens_.find(token);
  result_ += found != tokens_.end() ? found->second : token;
}

void TokenReplacer::Text(const WString& text) {
  result_ += text;
}

}  // namespace Core
