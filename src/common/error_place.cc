// The text form of an error place, as logs and messages show it.
#include <stdio.h>

#include "common/path.h"

namespace Common {

std::string FormatErrorPlace(const ErrorPlace& place) {
  char number[32];
  snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(place.id));
  std::string text = number;
  if (place.file != nullptr) {
    snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(place.line));
    text += ", ";
    text += place.file;
    text += ":";
    text += number;
  }
  if (place.function != nullptr) {
    text += ", ";
    text += place.function;
  }
  return text;
}

}  // namespace Common
