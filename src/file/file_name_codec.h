// The file-name codec: local file names between the program's UTF-16 text
// and the narrow bytes of the Linux file system, in the code page of the
// process's locale (through ICU).
//
// Names that the code page cannot decode stay usable: every undecodable byte
// b of 0x80..0xFF becomes the private-use unit 0xF800 + b (U+F880..U+F8FF),
// and the encoder turns those units back into the same bytes, so any byte
// string survives the way to text and back. (Bytes that validly encode
// U+F880..U+F8FF themselves are carried the same way, byte by byte, so that
// the mapping stays one-to-one in code pages such as UTF-8.)
//
// One converter serves the process; every use of it runs under the codec mutex.
#pragma once

namespace Common {

// A new NUL-terminated byte string (array new; the caller deletes[]), or null
// when the text cannot be converted or memory runs out.
char* WideToFileName(const char16_t* text);

// A new zero-terminated UTF-16 text (array new; the caller deletes[]), or null on failure.
char16_t* FileNameToWide(const char* bytes);

}  // namespace Common

// Opens the process's file-name converter for the locale's code page. Run by
// the conversions under the codec mutex when the converter is not open yet;
// the process aborts when ICU cannot open any converter.
void OpenFileNameConverter();
