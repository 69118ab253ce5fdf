// xml_load: reads one XML document from an i_file into an element tree.
// The first bytes decide the encoding: "BXML" is binary XML (bxml_reader.h),
// anything else strict text XML (elements, attributes, character data, the
// five predefined entities, numeric references, CDATA, comments and
// processing instructions; no DOCTYPE, no namespaces, UTF-8 only).
#pragma once

#include <cstdint>

#include "file/file.h"
#include "xml/xml_element.h"

// Destroys what `holder` owns, then reads a document into it. True when a
// whole document was read and the file holds no error afterwards. `line` and
// `column` (both from 1) tell where reading stopped: on failure the first
// byte of the token that stopped it; line 1, column 1 for binary XML. On
// failure the holder keeps the part of the tree built so far, if any.
// Nesting deeper than kXmlMaxDepth fails at the element that is too deep.
bool xml_load(xml_holder& holder, i_file& file, uint32_t& line, uint32_t& column);
