// The XML trace log: the table of sinks behind the trace registry's
// callbacks, the sink that writes the log file, and opening the log.
#include "xml/trace_log.h"

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "common/base64.h"
#include "common/clock.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "common/recursive_lock.h"
#include "common/text_conversion.h"
#include "file/file.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

namespace {

// The build the log names.
constexpr int kVersionMajor = 3;
constexpr int kVersionMinor = 1;
constexpr int kBuild = 79;
constexpr const char16_t* kDefaultProduct = u"Orvane";

constexpr char kHeader[] = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
constexpr char kClosing[] = "</log>\r\n";

// Log files and their directories are for the administrator's group only.
constexpr AccessRights kDirectoryRights = {1, 0750};
constexpr int kFileMode = 0640;
// Numbered names tried when the run's name is taken, "-2" up to this.
constexpr int kMaxNameNumber = 1000;

// Guards the table of sinks; all-zero storage is an unlocked lock, so it
// works before and after static construction.
constinit RecursiveLock g_table_lock;
// The first flag lets a sink's destructor see that no table exists, so it does not make one just
// to leave it. The second keeps callbacks and late sinks away from the table once it is destroyed.
std::atomic<bool> g_table_made{false};
std::atomic<bool> g_table_gone{false};

void TextCallback(void* context, int32_t level, uint32_t module, uint32_t code,
                  const char16_t* text);
void TextExCallback(void* context, int32_t level, uint32_t module, uint32_t code,
                    const char16_t* text, uint64_t extra64, uint32_t extra32);
void ErrorCallback(void* context, int32_t level, const Common::Error& error);

// The process's sinks with their registration counts. Made at first use,
// when it registers its callbacks; at exit it unregisters them.
class FileTraceTable {
 public:
  // Every caller holds g_table_lock, so making the table and registering its callbacks happen
  // under that lock.
  static FileTraceTable& Get() {
    static FileTraceTable table;
    return table;
  }
  ~FileTraceTable() {
    RecursiveLockHold hold(g_table_lock);
    Common::UnregisterTraceCallbacks(&TextCallback);
    // The sinks are not owned, so this only forgets them. A callback that was waiting for the lock
    // then finds g_table_gone set and returns.
    sinks.clear();
    g_table_gone = true;
  }

  // The count only decides when a sink leaves the table. A sink registered twice still gets each
  // event once.
  std::map<Common::FileTrace*, uint32_t> sinks;

 private:
  FileTraceTable() {
    Common::RegisterTraceCallbacks(&TextCallback, &TextExCallback, &ErrorCallback);
    g_table_made = true;
  }
};

void TextCallback(void* context, int32_t level, uint32_t module, uint32_t code,
                  const char16_t* text) {
  // Held during the calls to the sinks: a sink's destructor needs the same lock to leave the
  // table, so no sink can go away in the middle of an event. The order is the table lock first,
  // then the sink's mutex.
  RecursiveLockHold hold(g_table_lock);
  if (g_table_gone) return;
  for (auto& [sink, count] : FileTraceTable::Get().sinks)
    sink->Text(context, level, module, code, text);
}

void TextExCallback(void* context, int32_t level, uint32_t module, uint32_t code,
                    const char16_t* text, uint64_t extra64, uint32_t extra32) {
  RecursiveLockHold hold(g_table_lock);
  if (g_table_gone) return;
  for (auto& [sink, count] : FileTraceTable::Get().sinks)
    sink->TextEx(context, level, module, code, text, extra64, extra32);
}

void ErrorCallback(void* context, int32_t level, const Common::Error& error) {
  RecursiveLockHold hold(g_table_lock);
  if (g_table_gone) return;
  for (auto& [sink, count] : FileTraceTable::Get().sinks) sink->Error(context, level, error);
}

// Gives escaped text for use inside an attribute, not a plain conversion.
std::string Narrow(const WString& text) {
  std::string out;
  EscapeTraceText(out, text);
  return out;
}

// The attributes every event starts with.
std::string EventStart(uint32_t id, int32_t level, uint32_t module, uint32_t code,
                       const WString& message) {
  // The fixed text takes 57 characters, four 32-bit numbers at most 40 and the time at most 20,
  // together 117, so the buffer is large enough.
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                "<event id=\"%u\" level=\"%u\" module=\"%u\" code=\"%u\" time=\"%llu\" message=\"",
                id, static_cast<uint32_t>(level), module, code,
                static_cast<unsigned long long>(Common::CurrentTimeMs() / 1000));
  // The message is appended outside the fixed buffer because its length has no limit. The tag
  // stays open, so the caller adds further attributes or closes it.
  std::string out = numbers;
  EscapeTraceText(out, message);
  out += "\" ";
  return out;
}

// One log file and its event counter. The name and path are settled while the log is opened,
// before the sink is registered; from then on events may come from several threads, and the mutex
// keeps their lines and ids in order.
class FileTraceImpl final : public Common::FileTrace {
 public:
  explicit FileTraceImpl(WString name) : name_(std::move(name)) {}

  // Leaves the table whatever number of registrations it holds, then ends
  // the log and closes the file.
  ~FileTraceImpl() override {
    {
      // This lock is released before the mutex is taken. Holding the mutex while waiting for the
      // table would reverse the order the callbacks use and could deadlock.
      RecursiveLockHold hold(g_table_lock);
      if (g_table_made && !g_table_gone) FileTraceTable::Get().sinks.erase(this);
    }
    MutexHold hold(mutex_);
    if (file_ && close_tag_) WriteOut(kClosing);
    file_.reset();
  }

  void Text(void* /*context*/, int32_t level, uint32_t module, uint32_t code,
            const char16_t* text) override {
    MutexHold hold(mutex_);
    if (!Usable()) return;
    WString message = text != nullptr ? WString(text) : WString();
    std::string line = "\t";
    // Counting up before use makes the first id of a new log 1; a continued log whose last id was
    // 41 goes on with 42.
    line += EventStart(++counter_, level, module, code, message);
    line += "/>\r\n";
    WriteOut(line);
  }

  void TextEx(void* context, int32_t level, uint32_t module, uint32_t code, const char16_t* text,
              uint64_t /*extra64*/, uint32_t /*extra32*/) override {
    Text(context, level, module, code, text);
  }

  // Writes one event per record of the chain, from the outermost error to its deepest cause. For
  // three records the events are indented by 1, 2 and 3 tabs, but they are siblings under the
  // root, not nested. The first carries the whole chain in Base64, the others are marked hide="1".
  void Error(void* /*context*/, int32_t level, const Common::Error& error) override {
    MutexHold hold(mutex_);  // the events of one chain stand together
    if (!Usable()) return;
    // An empty error still gives one event, with code 0 and an empty message, since the loop tests
    // for the end only after writing.
    const Common::ErrorRecord* record = error.Empty() ? nullptr : error.Record();
    for (int depth = 1;; ++depth) {
      std::string tabs(static_cast<size_t>(depth), '\t');
      Common::ErrorCode code = record ? record->code : 0;
      std::string line =
          tabs + EventStart(++counter_, level, Common::ErrorModuleOf(code),
                            Common::ErrorNumberOf(code), record ? record->Text() : WString());
      char tag[40];
      std::snprintf(tag, sizeof tag, "line_tag=\"0x%llX\" ",
                    static_cast<unsigned long long>(record ? record->place_id : 0));
      line += tag;
      if (depth == 1) {
        line += ">\r\n" + tabs + "\t<error>" + ChainBase64(error) + "</error>\r\n" + tabs +
                "</event>\r\n";
      } else {
        line += "hide=\"1\" />\r\n";
      }
      WriteOut(line);
      // A cause with code 0 ends the chain and is not written itself.
      if (record == nullptr || record->cause == nullptr || record->cause->code == 0) break;
      record = record->cause;
    }
  }

  void Register() override {
    RecursiveLockHold hold(g_table_lock);
    // The first registration in the process also makes the table, and with it the callbacks. A new
    // map entry starts at 0, so its count becomes 1.
    if (!g_table_gone) ++FileTraceTable::Get().sinks[this];
  }

  void Unregister() override {
    RecursiveLockHold hold(g_table_lock);
    if (g_table_gone) return;
    auto& sinks = FileTraceTable::Get().sinks;
    auto it = sinks.find(this);
    // The entry goes with its last registration; the sink itself lives on. A call without a
    // matching registration finds no entry and does nothing.
    if (it != sinks.end() && --it->second == 0) sinks.erase(it);
  }

  // With false the log ends after its last event, so events appended by a later Reopen still stand
  // inside the root element.
  void SetCloseTag(bool close) override {
    MutexHold hold(mutex_);
    close_tag_ = close;
  }

  std::string FilePath() const override { return path_; }

  // Remembers where the file is, once it is open.
  void SetPathFrom(posix_dir& directory) {
    // Uses the current name, so it has to run after CreateNew, which may have chosen a numbered
    // one.
    if (!directory.GetPath(path_, name_.c_str())) path_.clear();
  }

  // Continues an existing log: true when its last event has an id.
  bool Reopen(posix_dir& directory) {
    std::unique_ptr<rio_file> file(directory.OpenIO(name_.c_str(), true));
    if (!file) return false;
    xml_holder tree;
    uint32_t line = 0, column = 0;
    xml_load(tree, *file, line, column);  // the part read serves whatever the result
    if (tree && !tree->children.empty())
      counter_ = tree->children.back()->GetAttributeUInt("id", 0);
    // No event with an id was found, so there is no number to continue from. The caller then makes
    // a new log, and as this file keeps its name, the new one gets a number.
    if (counter_ == 0) return false;
    // A log without its closing tag makes the load fail. An error left in the file would stop
    // every later write, so it is taken out before the file is used.
    file->TakeError();
    // Loading moved the position, and new events belong after everything already there.
    file->SeekEnd(0);
    MutexHold hold(mutex_);
    file_ = std::move(file);
    return true;
  }

  // Creates the file exclusively, under a numbered name when the name is
  // taken, and writes the header.
  bool CreateNew(posix_dir& directory) {
    // Kept apart because each candidate is built from the first name; otherwise the numbers would
    // pile up.
    const WString base = name_;
    std::unique_ptr<posix_file> file;
    for (int number = 1; number <= kMaxNameNumber && !file; ++number) {
      WString candidate = NumberedName(base, number);
      std::string path;
      if (!directory.GetPath(path, candidate.c_str())) return false;
      // O_EXCL makes finding a free name and taking it one step, so two processes that start in
      // the same second cannot share a file.
      file.reset(directory.Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, true, kFileMode));
      // Only a taken name is worth another number; any other failure would come back with the next
      // name as well.
      if (!file && directory.error.Code() != kFileAlreadyExists) return false;
      if (file) name_ = candidate;
    }
    if (!file) return false;
    MutexHold hold(mutex_);
    file_ = std::move(file);
    WriteOut(kHeader);
    WriteOut(RootStart());
    return true;
  }

  // The sink is worth keeping: it has a file that holds no error.
  bool Usable() {
    MutexHold hold(mutex_);
    return file_ && !file_->InError();
  }

  const WString& name() const { return name_; }

 private:
  // Number 2 turns "run.log" into "run-2.log" and "run" into "run-2". The extension is compared
  // exactly, so "run.LOG" becomes "run.LOG-2".
  static WString NumberedName(const WString& base, int number) {
    if (number == 1) return base;
    WString suffix = u"-";
    for (char c : std::to_string(number)) suffix.push_back(static_cast<char16_t>(c));
    const WString extension = u".log";
    bool has_extension =
        base.size() >= extension.size() &&
        base.compare(base.size() - extension.size(), extension.size(), extension) == 0;
    if (!has_extension) return base + suffix;
    return base.substr(0, base.size() - extension.size()) + suffix + extension;
  }

  static std::string RootStart() {
    char numbers[64];
    // The text begins with the quote that closes the product attribute.
    std::snprintf(numbers, sizeof numbers, "\" version=\"%d.%d\" build=\"%d\" ", kVersionMajor,
                  kVersionMinor, kBuild);
    std::string out = "<log uuid=\"" + Narrow(GetTraceSetting(TraceSetting::kProcessGuid)) +
                      "\" product=\"" + Narrow(GetTraceSetting(TraceSetting::kProductName)) +
                      numbers;
    WString task = GetTraceSetting(TraceSetting::kTaskGuid);
    // The attribute is left out when the task setting is empty.
    if (!task.empty()) out += "task=\"" + Narrow(task) + "\" ";
    return out + ">\r\n";
  }

  static std::string ChainBase64(const Common::Error& error) {
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> bytes(Common::Error::Serialize(error, length));
    // Without serialized bytes the event gets an empty error element and is still written.
    if (!bytes) return std::string();
    return Common::Base64Encode(bytes.get(), length);
  }

  // An exact write; once the file holds an error nothing more is written.
  void WriteOut(const std::string& bytes) {
    if (file_ && !file_->InError()) Write(*file_, bytes.data(), bytes.size());
  }

  WString name_;
  std::string path_;  // the file's path, empty until it is open
  std::unique_ptr<rio_file> file_;
  bool close_tag_ = true;
  uint32_t counter_ = 0;  // the id of the last event written
  Mutex mutex_;
};

// Opens `name` below `parent`, making it first (mode 0750) when missing.
posix_dir* OpenLogDir(posix_dir& parent, const char16_t* name) {
  // The result is not looked at: if the directory is neither there nor could be made, OpenDir
  // shows it. The caller owns what is returned.
  parent.CreateDir(name, &kDirectoryRights);  // an existing directory is fine
  return parent.OpenDir(name);
}

}  // namespace

void EscapeTraceText(std::string& out, const WString& text) {
  xml_escape(out, text, true);
}

WString GetTraceSetting(TraceSetting which) {
  const char16_t* variable = which == TraceSetting::kProductName ? u"ENV_TRACE_PRODUCT_NAME"
                             : which == TraceSetting::kTaskGuid  ? u"ENV_TRACE_TASK_GUID"
                                                                 : u"ENV_TRACE_PROCESS_GUID";
  WString value = Common::GetEnvWide(variable);
  // Only the product name has a default; the two identifiers stay empty when their variables are
  // not set.
  if (value.empty() && which == TraceSetting::kProductName) return kDefaultProduct;
  return value;
}

// The name is the local time to the second, so two runs can ask for the same one; CreateNew
// settles that with a number.
WString MakeTraceFileName() {
  time_t now = time(nullptr);
  struct tm local;
  char text[64];
  if (localtime_r(&now, &local) != nullptr) {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u-%02u-%02u-%02u.log",
                  static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec));
  } else {
    // Without a usable local time a new GUID names the file, and if that fails too the name is
    // just ".log".
    Common::Guid guid;
    char formatted[40] = "";
    if (Common::CreateGuid(guid)) Common::Guid::Format(formatted, guid);
    std::snprintf(text, sizeof text, "%s.log", formatted);
  }
  WString name;
  for (const char* p = text; *p; ++p) name.push_back(static_cast<unsigned char>(*p));
  return name;
}

std::unique_ptr<Common::FileTrace> CreateFileTrace(posix_dir& directory, const WString& file_name,
                                                   bool reopen) {
  auto sink = std::make_unique<FileTraceImpl>(file_name);
  bool have_file = reopen && sink->Reopen(directory);
  // A log that cannot be continued is no failure; a new one is made in its place.
  if (!have_file) have_file = sink->CreateNew(directory);
  if (have_file) {
    sink->SetPathFrom(directory);
    // Registered last, so no event arrives before the file, the name and the path are set.
    sink->Register();
  }
  if (!sink->Usable()) return nullptr;  // its destructor leaves the table
  return sink;
}

std::unique_ptr<Common::FileTrace> OpenTraceFileUnder(posix_dir& system_logs,
                                                      const WString& file_name, bool reopen) {
  std::unique_ptr<posix_dir> dir(OpenLogDir(system_logs, u"Quandor"));
  for (const char16_t* name : {u"OrvaneTool", u"Logs"}) {
    if (!dir) return nullptr;
    // The new directory is opened before reset closes its parent, so the parent is still valid
    // during the call.
    dir.reset(OpenLogDir(*dir, name));
  }
  if (!dir) return nullptr;
  return CreateFileTrace(*dir, file_name, reopen);
}

std::unique_ptr<Common::FileTrace> OpenTraceFileIn(const WString& file_name, bool reopen) {
  std::unique_ptr<posix_dir> current;
  // A true result of OpenCurrentDir means failure. The current directory serves only to reach the
  // one for system logs.
  if (OpenCurrentDir(current) || !current) return nullptr;
  std::unique_ptr<posix_dir> system_logs(current->OpenSpecialDir(kSpecialDirSystemLogs));
  if (!system_logs) return nullptr;
  return OpenTraceFileUnder(*system_logs, file_name, reopen);
}

namespace Common {

std::unique_ptr<FileTrace> OpenTraceFile(bool reopen) {
  return OpenTraceFileIn(MakeTraceFileName(), reopen);
}

}  // namespace Common
