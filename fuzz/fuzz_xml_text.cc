// Fuzzes the text XML reader: any input loads or fails cleanly, and a tree
// it loads writes back (compact text, binary XML) to the same tree.
#include "xml_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  xml_holder tree;
  uint32_t line = 0, column = 0;
  bool ok = xml_load(tree, in, line, column);
  if (line == 0 || column == 0) __builtin_trap();
  if (!ok || tree == nullptr) return 0;
  if (NamesAreXml(*tree)) CheckRoundTrip(tree, 0);
  if (FitsBinary(*tree)) CheckRoundTrip(tree, kXmlBinary);
  return 0;
}
