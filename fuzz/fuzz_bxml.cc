// Fuzzes the binary XML reader (both versions) behind the magic: any stream
// loads or fails cleanly, and a tree it loads writes back to the same tree.
#include <string>

#include "xml_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string stream = "BXML";
  stream.append(reinterpret_cast<const char*>(data), size);
  FuzzInput in(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  xml_holder tree;
  uint32_t line = 0, column = 0;
  if (!xml_load(tree, in, line, column) || tree == nullptr) return 0;
  if (FitsBinary(*tree)) CheckRoundTrip(tree, kXmlBinary);
  if (NamesAreXml(*tree)) CheckRoundTrip(tree, 0);
  return 0;
}
