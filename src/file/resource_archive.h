// The program's resource archive: a zip archive kept in a file beside the
// program, named like the program file with the extension ".dat", or, when
// there is no such file, inside the program file itself (the build adds it
// as a section near the end, where a search from the end finds it, and
// where it survives strip).
//
// The archive is opened once per process and kept until exit. Its entries
// are read whole into memory, first from a language folder chosen from the
// system's language (/etc/i18n or LANG), then from the top level.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/wstring.h"
#include "file/dir.h"
#include "file/zipfile.h"

namespace Common {

// The process archive, opened on first use; null when none could be opened
// (a later call tries again). The caller does not own it.
i_dir* GetResourceArchive();

// A whole entry of the process archive, looked up through the language
// folders; null when there is no archive, no such entry, the entry is empty
// or larger than kMaxResourceSize, or it cannot be read.
std::unique_ptr<unsigned char[]> ReadResource(const char* name, uint32_t& size);

// The system's language text: bytes 5 to 35 of `i18n_path` when at least 2
// of them can be read, else the first 31 bytes of `lang`; empty with neither.
std::string ReadSystemLanguage(const char* i18n_path, const char* lang);

// The language folders to try for a language text, in order, fallbacks
// included: "de_DE.UTF-8" gives {"de"}, "zh_HK" {"zh_TW", "zh"}, "es_MX"
// {"es", "es_ES"}; a text shorter than 2 characters gives {"en"}, the
// folder that stands for the top level.
std::vector<std::string> LanguageFolders(const std::string& language);

}  // namespace Common

// The largest entry read into memory; a larger declared size is refused.
inline constexpr uint32_t kMaxResourceSize = 128u << 20;

// Opens entry `name` of `dir`, trying `folders` in order ("en" is the top
// level, an empty name is skipped), then the top level. `found_in`, when
// given, receives the folder that held it ("en" for the top level).
std::unique_ptr<i_file> OpenLocalizedEntry(i_dir& dir, const char* name,
                                           const std::vector<std::string>& folders,
                                           std::string* found_in = nullptr);

// A whole entry of `dir`: from `folder` only ("en" is the top level) when
// one is given, else through the process's language folders. Null as for
// Common::ReadResource.
std::unique_ptr<unsigned char[]> ReadResourceEntry(i_dir& dir, const char* name, const char* folder,
                                                   uint32_t& size);

// The resource archive of the program at `path`: from its ".dat" companion
// when that exists, else from the program file itself; null when neither
// holds a readable archive.
std::unique_ptr<zip_file_impl> OpenResourceArchive(const char16_t* path);
