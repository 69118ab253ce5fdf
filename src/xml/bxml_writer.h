// bxml_write: writes an element tree as binary XML version 1 (bxml_format.h).
// xml_save with flag 8 comes here.
#pragma once

#include "file/file.h"
#include "xml/xml_element.h"

// Writes the stream for the tree `holder` owns (nothing for an empty holder).
// Every write is exact: a short one stores 0x40004 (kFileDiskFull) in the file, and an
// element with more than 255 attributes stores 0x4000E (kFileNotSupported) and ends the output
// instead of writing a wrong count. True when the file holds no error afterwards.
bool bxml_write(const xml_holder& holder, o_file& file);
