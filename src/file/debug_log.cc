// Opening a debug log, and the wrapper that keeps every write at the end.
#include "file/debug_log.h"

#include <fcntl.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace Common {

namespace {

constexpr AccessRights kFolderRights = {1, 0750};
constexpr int kFileMode = 0640;

// An o_file over the opened log: seeks to the end before each write and
// moves the log file's error into its own slot after each call, so the slot
// always tells about the last call.
class LogWrapper : public o_file {
 public:
  explicit LogWrapper(std::unique_ptr<ro_file> file) : file_(std::move(file)) {}

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    file_->SeekEnd(0);
    file_->Write(data, size, count);
    error = file_->TakeError();
  }

  void Flush() override {
    file_->Flush();
    error = file_->TakeError();
  }

 private:
  std::unique_ptr<ro_file> file_;
};

// The switch: NAME_LOG exists in the environment, whatever its value. Only
// letters change case.
bool SwitchedOn(const char* name) {
  std::string variable;
  for (const char* p = name; *p; ++p)
    variable.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  variable += "_LOG";
  return std::getenv(variable.c_str()) != nullptr;
}

}  // namespace

std::unique_ptr<o_file> OpenDebugLogIn(posix_dir& system_state, const char* name) {
  if (!SwitchedOn(name)) return nullptr;

  system_state.CreateDir(u"Quandor", nullptr);  // an existing folder is fine
  std::unique_ptr<posix_dir> maker(system_state.OpenDir(u"Quandor"));
  if (!maker) return nullptr;
  maker->CreateDir(u"DebugLogs", &kFolderRights);
  std::unique_ptr<posix_dir> logs(maker->OpenDir(u"DebugLogs"));
  if (!logs) return nullptr;

  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return nullptr;

  WString file_name;
  for (const char* p = name; *p; ++p) file_name.push_back(static_cast<unsigned char>(*p));
  file_name += u".log";

  // An existing log is appended to; a missing one is created exclusively,
  // so two openers racing never empty each other's file.
  bool is_new = false;
  std::unique_ptr<ro_file> file(logs->OpenO(file_name.c_str(), true));
  if (!file && logs->error.Code() == kFileNotFound) {
    std::string path;
    if (!logs->GetPath(path, file_name.c_str())) return nullptr;
    file.reset(logs->Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, true, kFileMode));
    is_new = file != nullptr;
    if (!file && logs->error.Code() == kFileAlreadyExists)
      file.reset(logs->OpenO(file_name.c_str(), true));
  }
  if (!file) return nullptr;

  IoctlRequest append{IoctlCode::SAMI};
  file->IOCTL(&append);
  file->TakeError();

  auto wrapper = std::make_unique<LogWrapper>(std::move(file));
  char banner[128];
  size_t length =
      strftime(banner, sizeof banner, "\nNew log entry started on %Y-%m-%d %H:%M:%S\n", &local);
  const char* start = is_new ? banner + 1 : banner;
  if (length > 0) ::Write(*wrapper, start, length - (is_new ? 1 : 0));
  if (wrapper->InError()) return nullptr;
  return wrapper;
}

std::unique_ptr<o_file> OpenDebugLog(const char* name) {
  if (!SwitchedOn(name)) return nullptr;
  std::unique_ptr<posix_dir> current;
  if (OpenCurrentDir(current) || !current) return nullptr;
  std::unique_ptr<posix_dir> system_state(current->OpenSpecialDir(kSpecialDirSystemState));
  current.reset();
  if (!system_state) return nullptr;
  return OpenDebugLogIn(*system_state, name);
}

}  // namespace Common
