// The template analyzer: a scanner cuts a template into text runs and tokens
// and reports them through a state, which may honour an escape text, to the
// caller's analyzer.
#include <memory>
#include <utility>

#include "common/error.h"
#include "common/token_replacer.h"

namespace Core {

namespace {

// Forwards the four operations to another analyzer.
class TokenAnalyzerDelegate : public virtual TokenAnalyzer {
 public:
  explicit TokenAnalyzerDelegate(TokenAnalyzer* inner) : inner_(inner) {}
  void Begin() override { inner_->Begin(); }
  void Token(const WString& token) override { inner_->Token(token); }
  void Text(const WString& text) override { inner_->Text(text); }
  void End() override { inner_->End(); }

 protected:
  TokenAnalyzer* inner_;
};

// A scanning state: also says which texts the scanner must look for.
class TokenAnalyzerState : public virtual TokenAnalyzer {
 public:
  virtual std::set<WString> GetTokens() const = 0;
};

// Passes everything through unchanged.
class AnalyzerRawState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
 public:
  AnalyzerRawState(TokenAnalyzer* inner, std::set<WString> names)
      : TokenAnalyzerDelegate(inner), names_(std::move(names)) {}
  std::set<WString> GetTokens() const override { return names_; }

 private:
  std::set<WString> names_;
};

// Honours an escape text: a token right after the escape reaches the analyzer
// as plain text, together with the escape before it.
class EscapementAwareState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
 public:
  EscapementAwareState(TokenAnalyzer* inner, std::set<WString> names, WString escape)
      : TokenAnalyzerDelegate(inner), names_(std::move(names)), escape_(std::move(escape)) {}

  std::set<WString> GetTokens() const override {
    std::set<WString> tokens = names_;
    tokens.insert(escape_);
    return tokens;
  }

  void Token(const WString& token) override {
    last_token_ = token;
    if (token == escape_) {
      pending_ += token;
      escaped_ = !escaped_;
    } else if (escaped_) {
      pending_ += token;
      escaped_ = false;
    } else {
      inner_->Text(pending_);
      pending_.clear();
      inner_->Token(token);
    }
  }

  void Text(const WString& text) override {
    if (text.empty()) return;
    pending_ += text;
    escaped_ = false;
  }

  void End() override {
    if (!pending_.empty() || !last_token_.empty()) inner_->Text(pending_);
    inner_->End();
  }

 private:
  std::set<WString> names_;
  WString escape_;
  WString pending_;
  bool escaped_ = false;
  WString last_token_;
};

// Forwards to its current state, which it owns.
class StatefulAnalyzer : public TokenAnalyzerDelegate {
 public:
  explicit StatefulAnalyzer(std::unique_ptr<TokenAnalyzerState> state)
      : TokenAnalyzerDelegate(state.get()), state_(std::move(state)) {}

 private:
  std::unique_ptr<TokenAnalyzerState> state_;
};

void EnsureThereIsAnyToken(const std::set<WString>& tokens) {
  if (tokens.empty()) {
    throw Common::Error(
        0xE60002,
        Common::MessageText(u"An empty list of tokens was provided to the parser as an argument."),
        OV_PLACE("EnsureThereIsAnyToken"));
  }
}

void EnsureThereIsNoEmptyToken(const std::set<WString>& tokens) {
  if (tokens.count(WString()) != 0) {
    throw Common::Error(0xE60001, Common::MessageText(u"Empty tokens are not allowed."),
                        OV_PLACE("EnsureThereIsNoEmptyToken"));
  }
}

// Cuts the template into text runs and tokens. At each position the tokens are
// tried from the greatest down, so a token comes before any token that is a
// prefix of it and the longest candidate wins.
class TemplateScanner {
 public:
  TemplateScanner(const WString& text, std::set<WString> tokens, TokenAnalyzer& analyzer)
      : text_(text), tokens_(std::move(tokens)), analyzer_(analyzer) {
    EnsureThereIsAnyToken(tokens_);
    EnsureThereIsNoEmptyToken(tokens_);
    for (const WString& token : tokens_) first_units_.push_back(token[0]);
  }

  // One step; false once the end was reached before it.
  bool Step() {
    if (position_ >= text_.size()) return false;
    const WString* match = nullptr;
    if (first_units_.find(text_[position_]) != WString::npos) {
      for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
        if (it->size() <= text_.size() - position_ &&
            text_.compare(position_, it->size(), *it) == 0) {
          match = &*it;
          break;
        }
      }
    }
    if (match != nullptr) {
      analyzer_.Text(text_.substr(run_start_, position_ - run_start_));
      analyzer_.Token(*match);
      position_ += match->size();
      run_start_ = position_;
    } else {
      ++position_;
    }
    if (position_ >= text_.size()) analyzer_.Text(text_.substr(run_start_));
    return true;
  }

 private:
  WString text_;
  std::set<WString> tokens_;
  TokenAnalyzer& analyzer_;
  WString first_units_;  // the first unit of every token, to skip positions fast
  size_t position_ = 0;
  size_t run_start_ = 0;
};

}  // namespace

void AnalyzeTemplate(const WString& text, const TokenSet& set, TokenAnalyzer& analyzer) {
  std::unique_ptr<TokenAnalyzerState> state;
  if (!set.escape.empty()) {
    state = std::make_unique<EscapementAwareState>(&analyzer, set.names, set.escape);
  } else {
    state = std::make_unique<AnalyzerRawState>(&analyzer, set.names);
  }
  TokenAnalyzerState& current = *state;
  StatefulAnalyzer stateful(std::move(state));
  current.Begin();
  std::set<WString> tokens = current.GetTokens();
  if (tokens.empty()) {
    current.Text(text);
  } else {
    TemplateScanner scanner(text, std::move(tokens), stateful);
    while (scanner.Step()) {
    }
  }
  current.End();
}

}  // namespace Core
