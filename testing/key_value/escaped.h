// Values of the key=value lines the test programs print. A name, a label or
// a message may hold a line end or another control character (a file name
// on disk, a name read from an image): written as it is, it would end its
// line or start a false key. Such characters are escaped, so every value
// keeps to its line and reads back unambiguously.
#pragma once

#include <string>

namespace KeyValue {

// `text` with a backslash written as \\, a line end as \n, a tab as \t, a
// carriage return as \r and any other control character (0x00-0x1F, 0x7F)
// as \xHH with two upper-case hex digits; other bytes as they are.
std::string Escaped(const std::string& text);

}  // namespace KeyValue
