// xml_save: writes an element tree as text XML, indented or compact, or as
// binary XML. The text form is chosen so that xml_load reads the same texts
// back (compact output): spaces the reader would drop or merge are written
// as references, and spaces at the edges of texts between children become
// line breaks, which the reader turns back into single spaces.
#pragma once

#include <cstdint>
#include <string>

#include "common/wstring.h"
#include "file/file.h"
#include "xml/xml_element.h"

enum xml_save_flags : uint32_t {
  kXmlIndent = 1,         // one element or text per line, a tab per level
  kXmlByteOrderMark = 2,  // EF BB BF first
  kXmlNoDeclaration = 4,  // leave out the XML declaration
  kXmlBinary = 8,         // binary XML instead; the other flags are ignored
};

// Writes the tree `holder` owns, then flushes; an empty holder writes
// nothing. The outcome is in the file's error slot (0x40004, kFileDiskFull, for a short write).
void xml_save(const xml_holder& holder, o_file& file, uint32_t flags);

// Writes `element` and its subtree; `level` -1 is compact output, 0 and
// more indented output at that depth.
void xml_write_element(const xml_element& element, o_file& file, int level);

// Appends the escaped UTF-8 form of `text` to `out`; in attribute mode
// double quotes are escaped and CDATA is never used.
void xml_escape(std::string& out, const WString& text, bool attribute_mode);
