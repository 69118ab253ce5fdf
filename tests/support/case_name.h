// Names of parameterised test cases taken from the case's own `name` text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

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

}  // namespace TestSupport
