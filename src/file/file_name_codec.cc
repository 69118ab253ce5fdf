// The file-name codec over one ICU converter.
//
// The code page is the locale's, found as the C library would: the codeset
// of the locale the program has set, else the charset part of the first set
// variable of LC_ALL, LC_CTYPE and LANG, else US-ASCII ("C" and "POSIX").
// ICU's own default cannot serve: on Linux it is fixed to UTF-8.
#include "file/file_name_codec.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <new>
#include <string>

#include "common/mutex.h"
#include "common/wstring.h"

namespace {

constexpr char16_t kEscapeFirst = 0xF880;
constexpr char16_t kEscapeLast = 0xF8FF;

bool IsEscape(uint32_t unit) {
  return unit >= kEscapeFirst && unit <= kEscapeLast;
}

// The unit that carries byte `b` of an undecodable or escaped sequence.
char16_t EscapeByte(unsigned char b) {
  return b < 0x80 ? b : static_cast<char16_t>(0xF800 + b);
}

// Made once and never destroyed, so late users at exit still find it.
Mutex& CodecMutex() {
  static Mutex* mutex = new Mutex;
  return *mutex;
}

UConverter* g_converter = nullptr;  // guarded by CodecMutex()

// The locale's code-page name; empty when none can be told.
std::string LocaleCodePage() {
  const char* current = setlocale(LC_CTYPE, nullptr);
  if (current != nullptr && strcmp(current, "C") != 0 && strcmp(current, "POSIX") != 0) {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && *codeset != 0) return codeset;
  }
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != 0) {
      name = value;
      break;
    }
  }
  if (name == nullptr) return "US-ASCII";
  const char* dot = strchr(name, '.');
  if (dot == nullptr) return "US-ASCII";
  std::string codeset(dot + 1);
  size_t at = codeset.find('@');
  if (at != std::string::npos) codeset.resize(at);
  return codeset.empty() ? std::string("US-ASCII") : codeset;
}

// Text made only of ASCII and escape units converts unit by unit, without
// ICU: every code page of a Linux locale keeps ASCII as it is.
bool IsPlainText(const char16_t* text) {
  for (; *text; ++text)
    if (*text >= 0x80 && !IsEscape(*text)) return false;
  return true;
}

char* Duplicate(const std::string& bytes) {
  auto* out = new (std::nothrow) char[bytes.size() + 1];
  if (out == nullptr) return nullptr;
  memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return out;
}

// Converts a run of text without escape units; false when the code page
// cannot encode it.
bool EncodeRun(UConverter* converter, const char16_t* run, int32_t length, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = ucnv_fromUChars(converter, nullptr, 0, run, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING &&
      U_FAILURE(status))
    return false;
  size_t at = out.size();
  out.resize(at + needed);
  status = U_ZERO_ERROR;
  ucnv_fromUChars(converter, out.data() + at, needed, run, length, &status);
  return U_SUCCESS(status);
}

}  // namespace

void OpenFileNameConverter() {
  UErrorCode status = U_ZERO_ERROR;
  std::string code_page = LocaleCodePage();
  UConverter* converter = ucnv_open(code_page.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) {
    status = U_ZERO_ERROR;
    converter = ucnv_open(nullptr, &status);
  }
  if (U_FAILURE(status) || converter == nullptr) abort();
  // Undecodable and unencodable input stops the conversion; the codec
  // escapes it itself, one byte at a time.
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) abort();
  g_converter = converter;
}

namespace Common {

char* WideToFileName(const char16_t* text) {
  if (text == nullptr) return nullptr;
  try {
    std::string out;
    if (IsPlainText(text)) {
      for (const char16_t* p = text; *p; ++p) out.push_back(static_cast<char>(*p & 0xFF));
      return Duplicate(out);
    }
    MutexHold hold(CodecMutex());
    if (g_converter == nullptr) OpenFileNameConverter();
    const char16_t* run = text;
    const char16_t* p = text;
    for (;; ++p) {
      if (*p != 0 && !IsEscape(*p)) continue;
      if (p > run && !EncodeRun(g_converter, run, static_cast<int32_t>(p - run), out))
        return nullptr;
      if (*p == 0) break;
      out.push_back(static_cast<char>(*p - 0xF800));
      run = p + 1;
    }
    return Duplicate(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

char16_t* FileNameToWide(const char* bytes) {
  if (bytes == nullptr) return nullptr;
  try {
    WString out;
    {
      MutexHold hold(CodecMutex());
      if (g_converter == nullptr) OpenFileNameConverter();
      ucnv_resetToUnicode(g_converter);
      const char* source = bytes;
      const char* end = bytes + strlen(bytes);
      while (source < end) {
        const char* start = source;
        UErrorCode status = U_ZERO_ERROR;
        UChar32 c = ucnv_getNextUChar(g_converter, &source, end, &status);
        if (source == start) ++source;  // never stand still
        if (U_FAILURE(status)) {
          // Undecodable: every byte of the sequence is carried as itself.
          for (const char* b = start; b < source; ++b)
            out.push_back(EscapeByte(static_cast<unsigned char>(*b)));
          ucnv_resetToUnicode(g_converter);
        } else if (IsEscape(static_cast<uint32_t>(c))) {
          for (const char* b = start; b < source; ++b)
            out.push_back(EscapeByte(static_cast<unsigned char>(*b)));
        } else if (c <= 0xFFFF) {
          out.push_back(static_cast<char16_t>(c));
        } else {
          out.push_back(U16_LEAD(c));
          out.push_back(U16_TRAIL(c));
        }
      }
    }
    auto* result = new (std::nothrow) char16_t[out.size() + 1];
    if (result == nullptr) return nullptr;
    memcpy(result, out.data(), out.size() * sizeof(char16_t));
    result[out.size()] = 0;
    return result;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace Common
