// Message templates: fills the named placeholders ("{0}", "{1}", ...) of a
// wide template. A token is any string of the set found literally in the
// template; the longest of several candidates sharing a beginning wins.
#pragma once

#include <map>
#include <set>

#include "common/wstring.h"

namespace Core {

class TokenAnalyzer {
 public:
  virtual ~TokenAnalyzer() = default;
  virtual void Begin() = 0;
  virtual void Token(const WString& token) = 0;
  virtual void Text(const WString& text) = 0;
  virtual void End() = 0;
};

struct TokenSet {
  std::set<WString> names;
  WString escape;  // empty: no escape handling
};

class TokenReplacer : public TokenAnalyzer {
 public:
  void AddToken(const WString& token, const WString& value);
  TokenSet GetTokenNames() const;
  WString GetResult() const { return result_; }

  void Begin() override;
  void Token(const WString& token) override;
  void Text(const WString& text) override;
  void End() override {}

 private:
  std::map<WString, WString> tokens_;
  WString result_;
};

// Runs the template through the analyzer. Throws Common::Error 0xE60001 for an
// empty token and 0xE60002 for an empty token list.
void AnalyzeTemplate(const WString& text, const TokenSet& set, TokenAnalyzer& analyzer);

}  // namespace Core
