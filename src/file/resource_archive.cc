// The resource archive: finding it, the process's language folders, and
// reading whole entries.
#include "file/resource_archive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/mutex.h"
#include "common/path.h"
#include "file/posix_dir.h"

namespace {

// The language table, prefix to folder, tried in this order.
struct LanguageRow {
  const char* prefix;
  const char* folder;
};
// A language without a row uses its first two letters, so "zh_CN" becomes "zh". No prefix here is
// the beginning of another.
constexpr LanguageRow kLanguageTable[] = {
    {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
    {"en_UK", "en_UK"}, {"es_ES", "es_ES"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_UK"},
};

// The folder tried after `folder`, or null.
const char* FallbackOf(const std::string& folder) {
  if (folder == "zh_TW") return "zh";
  if (folder == "es") return "es_ES";
  if (folder == "pt_BR") return "pt";
  return nullptr;
}

// Adds the folder and then, by recursion, its fallbacks: "zh_TW" appends "zh_TW" and "zh". The
// duplicate check would also end the recursion if two fallbacks ever pointed at each other.
void AddFolder(std::vector<std::string>& list, const std::string& folder) {
  for (const std::string& present : list)
    if (present == folder) return;
  list.push_back(folder);
  if (const char* fallback = FallbackOf(folder)) AddFolder(list, fallback);
}

// The process's language folders, built once, copied under their mutex.
struct ProcessLanguages {
  Mutex mutex;
  std::vector<std::string> folders;
};

// The language is read on the first call, and the static's initialization runs once even with
// several threads. Later changes of LANG have no effect.
ProcessLanguages& TheProcessLanguages() {
  static ProcessLanguages languages{
      {}, Common::LanguageFolders(Common::ReadSystemLanguage("/etc/i18n", getenv("LANG")))};
  return languages;
}

std::vector<std::string> ProcessLanguageFolders() {
  ProcessLanguages& languages = TheProcessLanguages();
  MutexHold hold(languages.mutex);
  // The copy is made before the hold is released, so callers walk their own list without the
  // mutex.
  return languages.folders;
}

// Null until an archive has been opened; from then on it owns the archive until exit.
std::atomic<zip_file_impl*> the_archive{nullptr};

void CloseResourceArchive() {
  delete the_archive.exchange(nullptr);
}

// Opens `path` for shared reading through `dir`; null when it cannot be.
std::unique_ptr<ri_file> OpenShared(posix_dir& dir, const WString& path) {
  std::unique_ptr<ri_file> file(dir.OpenI(path.c_str(), true));
  // A missing file is an expected outcome. OpenResourceArchive uses the same directory object for
  // two attempts, so the first one's error is taken off it.
  dir.TakeError();
  return file;
}

}  // namespace

namespace Common {

std::string ReadSystemLanguage(const char* i18n_path, const char* lang) {
  char buffer[32] = {};
  int fd = i18n_path != nullptr ? open(i18n_path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    // Reading at most 31 bytes keeps the buffer's last byte zero. A file of 5 bytes or fewer gives
    // 0 here and, like a failed read, leads on to `lang`.
    ssize_t got = pread(fd, buffer, 31, 5);
    close(fd);
    // Line breaks and whatever follows them stay in the text; LanguageFolders looks only at its
    // beginning.
    if (got >= 2) return std::string(buffer, strnlen(buffer, 31));
    memset(buffer, 0, sizeof buffer);
  }
  if (lang == nullptr) return std::string();
  return std::string(lang, strnlen(lang, 31));
}

std::vector<std::string> LanguageFolders(const std::string& language) {
  std::string mapped;
  if (language.size() >= 2) {
    // "pt_PT.UTF-8" matches no row and stays "pt"; "pt_BR.UTF-8" becomes "pt_BR", to which
    // AddFolder then adds "pt".
    mapped = language.substr(0, 2);
    for (const LanguageRow& row : kLanguageTable) {
      if (language.compare(0, strlen(row.prefix), row.prefix) == 0) {
        mapped = row.folder;
        break;
      }
    }
  }
  std::vector<std::string> folders;
  AddFolder(folders, mapped.empty() ? "en" : mapped);
  return folders;
}

i_dir* GetResourceArchive() {
  // The acquire pairs with the release of the exchange below, so a thread that sees the pointer
  // also sees the finished archive.
  if (zip_file_impl* archive = the_archive.load(std::memory_order_acquire)) return archive;
  std::unique_ptr<zip_file_impl> opened = OpenResourceArchive(GetModulePathW().c_str());
  if (opened == nullptr) return nullptr;
  // Several threads may open the archive at once without a lock. The first to replace null wins;
  // the others find the winner's pointer in `expected`.
  zip_file_impl* expected = nullptr;
  if (!the_archive.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel))
    return expected;  // another thread was first; ours is destroyed
  // The static's initializer runs once, so the exit handler is registered a single time, and only
  // after an archive was published.
  static const bool registered = (atexit(CloseResourceArchive), true);
  (void)registered;
  // the_archive owns the object now; without the release it would be destroyed on return.
  return opened.release();
}

std::unique_ptr<unsigned char[]> ReadResource(const char* name, uint32_t& size) {
  i_dir* archive = GetResourceArchive();
  if (archive == nullptr) return nullptr;
  return ReadResourceEntry(*archive, name, nullptr, size);
}

}  // namespace Common

namespace {

// The path of entry `name` in `folder`; "en" is the top level.
std::string InFolder(const std::string& folder, const char* name) {
  return folder == "en" ? std::string(name) : folder + "/" + name;
}

// Entry `path` of `dir`, its name widened byte for byte; null when absent.
std::unique_ptr<i_file> OpenEntry(i_dir& dir, const std::string& path) {
  const WString wide(path.begin(), path.end());
  std::unique_ptr<i_file> entry(dir.OpenI(wide.c_str(), false));
  dir.TakeError();
  return entry;
}

}  // namespace

std::unique_ptr<i_file> OpenLocalizedEntry(i_dir& dir, const char* name,
                                           const std::vector<std::string>& folders,
                                           std::string* found_in) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::unique_ptr<i_file> entry = OpenEntry(dir, InFolder(folder, name));
    if (entry != nullptr) {
      if (found_in != nullptr) *found_in = folder;
      return entry;
    }
  }
  // Set before the attempt, so it says "en" even when the entry is missing there too and the
  // result is null.
  if (found_in != nullptr) *found_in = "en";
  return OpenEntry(dir, name);
}

std::unique_ptr<unsigned char[]> ReadResourceEntry(i_dir& dir, const char* name, const char* folder,
                                                   uint32_t& size) {
  if (name == nullptr) return nullptr;
  std::unique_ptr<i_file> entry = folder != nullptr
                                      ? OpenEntry(dir, InFolder(folder, name))
                                      : OpenLocalizedEntry(dir, name, ProcessLanguageFolders());
  // The cast of a null pointer is null, so a missing entry and one that cannot tell its size leave
  // by the same return.
  auto* sized = dynamic_cast<sized_file*>(entry.get());
  if (sized == nullptr || entry->InError()) return nullptr;
  const int64_t length = sized->Size();
  // The declared size is capped before anything is allocated for it.
  if (length <= 0 || length > kMaxResourceSize) return nullptr;
  // Without nothrow, running out of memory would throw instead of giving null like the other
  // failures.
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[length]);
  if (data == nullptr) return nullptr;
  Read(*entry, data.get(), static_cast<uint64_t>(length));
  if (entry->InError()) return nullptr;
  // Written only on success; on every null return the caller's `size` is unchanged. The cap above
  // makes the cast lossless.
  size = static_cast<uint32_t>(length);
  return data;
}

std::unique_ptr<zip_file_impl> OpenResourceArchive(const char16_t* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  const WString program(path);
  // The companion: the extension (a dot after the last '/', not the first
  // character) replaced by ".dat", or ".dat" appended.
  const size_t slash = program.rfind(u'/');
  const size_t dot = program.rfind(u'.');
  // "/opt/tool.bin" gives "/opt/tool.dat". In "/opt/app.d/tool" the last dot comes before the last
  // slash, so ".dat" is appended: "/opt/app.d/tool.dat".
  const bool has_extension =
      dot != WString::npos && dot != 0 && (slash == WString::npos || dot > slash);
  const WString companion = (has_extension ? program.substr(0, dot) : program) + u".dat";

  std::unique_ptr<posix_dir> dir;
  if (program[0] == u'/') {
    dir = std::make_unique<posix_dir>("/");
  } else if (OpenCurrentDir(dir)) {
    return nullptr;
  }
  std::unique_ptr<ri_file> file = OpenShared(*dir, companion);
  // The program file is tried only when the companion cannot be opened. A companion that opens but
  // holds no readable archive is not followed by a second attempt.
  if (file == nullptr) file = OpenShared(*dir, program);
  dir.reset();
  if (file == nullptr) return nullptr;
  return OpenZipDir(std::move(file));
}
