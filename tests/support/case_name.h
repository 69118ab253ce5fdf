// Names of parameterised test cases taken from the case's own `name` text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>

namespace TestSupport {

// The suffix of a case's test name: the case's `name` with every character
// but letters and digits turned into '_'.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
      n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return n;
  }
};

// The suffix of a case's test name from a tuple of numbers: the numbers
// joined by '_' (so (4096, 2) is named 4096_2).
struct JoinedNumbers {
  template <class... T>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<T...>>& info) const {
    std::string n;
    std::apply([&](const T&... v) { ((n += (n.empty() ? "" : "_") + std::to_string(v)), ...); },
               info.param);
    return n;
  }
};

}  // namespace TestSupport
