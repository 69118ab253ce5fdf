// Error values: record kinds, construction, chaining and release.
#include "common/error.h"

#include <errno.h>
#include <string.h>

#include <cwchar>
#include <new>
#include <vector>

#include "common/error_record_builder.h"

namespace Common {
namespace {

// Layout of the message kinds: the header, a 64-bit text field, the message.
constexpr size_t kHeader = sizeof(ErrorRecord);
constexpr size_t kTextField = kHeader;
constexpr size_t kMessage = kHeader + sizeof(uint64_t);

uint64_t TextField(const ErrorRecord* r) {
  uint64_t v;
  memcpy(&v, reinterpret_cast<const unsigned char*>(r) + kTextField, sizeof v);
  return v;
}

// The text field holds 0 for no text, an offset from the block start when it is below `size`, and
// otherwise an address. The constructors and BuildParamRecord store offsets, so the text of a
// cloned block is found inside the clone and not in the original.
const void* TextPointer(const ErrorRecord* r) {
  uint64_t v = TextField(r);
  if (v == 0) return nullptr;
  if (v < r->size) return reinterpret_cast<const unsigned char*>(r) + v;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

// Gives a record with one reference, which belongs to the caller, or null when the size does not
// fit or memory runs out. Callers that must not fail turn null into the shared out-of-memory
// record.
ErrorRecord* Allocate(size_t size, ErrorCode code, const ErrorRecordOps* ops,
                      const ErrorPlace& place) noexcept {
  // The size field, and every offset inside the block, is 32 bits wide: a
  // longer block could not be cloned or read back.
  if (size > UINT32_MAX) return nullptr;
  auto* block = new (std::nothrow) unsigned char[size];
  if (block == nullptr) return nullptr;
  // The zeroes past the header are relied on: a text field of 0 means no message, and the copied
  // strings get their terminators from here.
  memset(block, 0, size);
  auto* r = new (block) ErrorRecord;
  r->refs.store(1, std::memory_order_relaxed);
  r->code = code;
  r->cause = nullptr;
  r->ops = ops;
  r->place_id = place.id;
  // Only the pointers are kept, so the file and function names must outlive the record and its
  // clones; string literals do.
  r->file = place.file;
  r->function = place.function;
  r->line = place.line;
  r->size = static_cast<uint32_t>(size);
  return r;
}

void NoText(WString& out, const ErrorRecord*) {
  out.clear();
}

void NarrowText(WString& out, const ErrorRecord* r) {
  out.clear();
  auto* p = static_cast<const unsigned char*>(TextPointer(r));
  if (p == nullptr) return;
  // Going through unsigned char keeps bytes from 0x80 up positive: 0xE9 becomes U+00E9, not
  // 0xFFE9.
  for (; *p; ++p) out.push_back(static_cast<char16_t>(*p));
}

void WideText(WString& out, const ErrorRecord* r) {
  out.clear();
  auto* p = static_cast<const char16_t*>(TextPointer(r));
  if (p != nullptr) out.assign(p);
}

const char* ModuleNames(const ErrorRecord*) {
  return "$module";
}

// Plain records end with the header and have no text field, so their table must use NoText;
// NarrowText or WideText would read past the block.
const ErrorRecordOps kPlainOps = {FreeRecord,         CloneRecord,        NoText,
                                  DefaultNumberParam, DefaultNarrowParam, DefaultWideParam,
                                  ModuleNames};
const ErrorRecordOps kNarrowOps = {FreeRecord,         CloneRecord,        NarrowText,
                                   DefaultNumberParam, DefaultNarrowParam, DefaultWideParam,
                                   ModuleNames};
const ErrorRecordOps kWideOps = {FreeRecord,         CloneRecord,        WideText,
                                 DefaultNumberParam, DefaultNarrowParam, DefaultWideParam,
                                 ModuleNames};

// The operating-system error record keeps the error number in `size`.
void PosixText(WString& out, const ErrorRecord* r) {
  out.clear();
  char buf[256];
  // This is the GNU strerror_r, which returns the text and need not place it in `buf`; read the
  // result, not the buffer.
  const char* text = strerror_r(static_cast<int>(r->size), buf, sizeof buf);
  if (text == nullptr) return;
  // Locale conversion, one wide character per byte at most; a text that does
  // not decode in the locale is carried byte by byte.
  std::vector<wchar_t> wide(strlen(text) + 1);
  mbstate_t state{};
  const char* src = text;
  size_t n = mbsrtowcs(wide.data(), &src, wide.size(), &state);
  // Nothing has been appended to `out` yet, so the fallback starts from an empty text.
  if (n == static_cast<size_t>(-1)) {
    for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return;
  }
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(wide[i] & 0xFFFF));
}

uint64_t PosixNumber(const ErrorRecord* r, const char* name) {
  if (name != nullptr && strcmp(name, "code") == 0) return r->size;
  return DefaultNumberParam(r, name);
}

const char* PosixNames(const ErrorRecord*) {
  return "code,$module";
}

// CloneRecord cannot serve here: it takes `size` as the number of bytes to copy, while this kind
// keeps the error number there. Allocate sets `size` to the header's length, so the number is put
// back afterwards.
ErrorRecord* ClonePosix(const ErrorRecord* r) {
  ErrorRecord* c = Allocate(kHeader, r->code, r->ops, r->Place());
  if (c != nullptr) c->size = r->size;
  return c;
}

const ErrorRecordOps kPosixOps = {FreeRecord,         ClonePosix,       PosixText, PosixNumber,
                                  DefaultNarrowParam, DefaultWideParam, PosixNames};

// Parameter records: header, text field, u32 name-list offset, u32 count,
// count x u32 offsets of the typed values, the UTF-16 message, the name list,
// then each value as a type byte followed by its data. Offsets count from
// the block start, so a byte copy (Clone) stays valid.
struct ParamLayout {
  uint32_t names;
  uint32_t count;
};

// Valid only for records made by BuildParamRecord; in other kinds the bytes at kMessage are
// message text or lie past the end.
ParamLayout ParamHeader(const ErrorRecord* r) {
  ParamLayout l;
  memcpy(&l, reinterpret_cast<const unsigned char*>(r) + kMessage, sizeof l);
  return l;
}

// Finds the typed value of `name`: pointer to its type byte, or null.
const unsigned char* FindParam(const ErrorRecord* r, const char* name) {
  if (name == nullptr) return nullptr;
  auto* base = reinterpret_cast<const unsigned char*>(r);
  ParamLayout l = ParamHeader(r);
  const char* list = reinterpret_cast<const char*>(base + l.names);
  size_t want = strlen(name);
  uint32_t index = 0;
  const char* p = list;
  // Names and value offsets run in parallel. With the list "path,hostName,$module" and a count of
  // 2, "hostName" is index 1 and its offset is the second u32 after the layout. The count leaves
  // out the closing "$module" of a raised record, so that name is not found here and the caller's
  // default answers it.
  while (index < l.count) {
    const char* end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    // Comparing the lengths first keeps "path" from matching "pathName".
    if (len == want && memcmp(p, name, len) == 0) {
      uint32_t off;
      memcpy(&off, base + kMessage + sizeof l + index * sizeof(uint32_t), sizeof off);
      return base + off;
    }
    ++index;
    if (end == nullptr) break;
    p = end + 1;
  }
  return nullptr;
}

uint64_t ParamNumber(const ErrorRecord* r, const char* name) {
  const unsigned char* v = FindParam(r, name);
  // The number follows its type byte at an even offset that need not be a multiple of 8, hence the
  // memcpy.
  if (v != nullptr && *v == 'N') {
    uint64_t n;
    memcpy(&n, v + 1, sizeof n);
    return n;
  }
  return DefaultNumberParam(r, name);
}

const char* ParamNarrow(const ErrorRecord* r, const char* name) {
  const unsigned char* v = FindParam(r, name);
  // A parameter that exists with another type yields null and hides the default; only an unknown
  // name is passed on.
  if (v != nullptr) return *v == 'A' ? reinterpret_cast<const char*>(v + 1) : nullptr;
  return DefaultNarrowParam(r, name);
}

const char16_t* ParamWide(const ErrorRecord* r, const char* name) {
  const unsigned char* v = FindParam(r, name);
  if (v != nullptr) return *v == 'W' ? reinterpret_cast<const char16_t*>(v + 1) : nullptr;
  return DefaultWideParam(r, name);
}

const char* ParamNameList(const ErrorRecord* r) {
  return reinterpret_cast<const char*>(r) + ParamHeader(r).names;
}

const ErrorRecordOps kParamOps = {FreeRecord,  CloneRecord, WideText,     ParamNumber,
                                  ParamNarrow, ParamWide,   ParamNameList};

// Rebuilt records hold every name they answer, "$module" included.
uint64_t RebuiltNumber(const ErrorRecord* r, const char* name) {
  const unsigned char* v = FindParam(r, name);
  uint64_t n = 0;
  if (v != nullptr && *v == 'N') memcpy(&n, v + 1, sizeof n);
  return n;
}

const char* RebuiltNarrow(const ErrorRecord* r, const char* name) {
  const unsigned char* v = FindParam(r, name);
  return v != nullptr && *v == 'A' ? reinterpret_cast<const char*>(v + 1) : nullptr;
}

const char16_t* RebuiltWide(const ErrorRecord* r, const char* name) {
  const unsigned char* v = FindParam(r, name);
  return v != nullptr && *v == 'W' ? reinterpret_cast<const char16_t*>(v + 1) : nullptr;
}

const ErrorRecordOps kRebuiltOps = {FreeRecord,    CloneRecord, WideText,     RebuiltNumber,
                                    RebuiltNarrow, RebuiltWide, ParamNameList};

// Static, so it can be handed out when no memory is left. Its count starts at 1 for the object
// itself, and each user adds another: LinkCause therefore sees it as shared and clones it instead
// of hanging a cause on it.
ErrorRecord g_out_of_memory{{1},     kErrOutOfMemory, nullptr, &kPlainOps,         0,
                            nullptr, nullptr,         0,       sizeof(ErrorRecord)};

ErrorRecord* OutOfMemory() {
  g_out_of_memory.refs.fetch_add(1, std::memory_order_relaxed);
  return &g_out_of_memory;
}

void AddRef(ErrorRecord* r) {
  if (r != nullptr) r->refs.fetch_add(1, std::memory_order_relaxed);
}

// The four steps shared by SetCause and AddPosixError; consumes one
// reference to `cause`.
void LinkCause(ErrorRecord*& head, ErrorRecord* cause) {
  // An empty error has no record to carry a cause, so the cause itself becomes the error.
  if (head == nullptr) {
    head = cause;
    return;
  }
  // A count of 1 means the caller holds the sole reference, so the record may be changed in place.
  // The old cause loses the reference this record held on it.
  if (head->refs.load(std::memory_order_acquire) == 1) {
    ErrorRecord::Release(head->cause);
    head->cause = cause;
    return;
  }
  // Other holders must not see the change, so they keep the old record and this error moves to a
  // copy. If the copy fails, the head stays as it was and the new cause is dropped, with its
  // reference given back.
  ErrorRecord* clone = head->ops->Clone(head);
  if (clone == nullptr) {
    ErrorRecord::Release(cause);
    return;
  }
  clone->cause = cause;
  ErrorRecord::Release(head);
  head = clone;
}

}  // namespace

void FreeRecord(ErrorRecord* record) {
  // The out-of-memory record was not allocated with new[] and must not reach the delete below.
  if (record == nullptr || record == &g_out_of_memory) return;
  record->~ErrorRecord();
  delete[] reinterpret_cast<unsigned char*>(record);
}

ErrorRecord* CloneRecord(const ErrorRecord* record) {
  auto* block = new (std::nothrow) unsigned char[record->size];
  if (block == nullptr) return nullptr;
  // The copy skips the counter, which other threads may be changing at this moment; the clone gets
  // its own, starting at 1.
  memcpy(block + sizeof(std::atomic<int64_t>),
         reinterpret_cast<const unsigned char*>(record) + sizeof(std::atomic<int64_t>),
         record->size - sizeof(std::atomic<int64_t>));
  auto* r = reinterpret_cast<ErrorRecord*>(block);
  new (&r->refs) std::atomic<int64_t>(1);
  // The copied pointer came without a reference of its own. Keeping it would release the cause
  // once too often; LinkCause fills in the new one.
  r->cause = nullptr;
  return r;
}

uint64_t DefaultNumberParam(const ErrorRecord*, const char*) {
  return 0;
}

const char* DefaultNarrowParam(const ErrorRecord*, const char* name) {
  if (name != nullptr && strcmp(name, "$module") == 0) return kModuleName;
  return nullptr;
}

const char16_t* DefaultWideParam(const ErrorRecord*, const char*) {
  return nullptr;
}

void ErrorRecord::Release(ErrorRecord* record) {
  while (record != nullptr) {
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Read before Free, since the record is gone afterwards. Its reference on the cause passes to
    // the next round, and the walk stops at the first link someone else still holds. A loop keeps
    // long chains from using up the stack.
    ErrorRecord* cause = record->cause;
    record->ops->Free(record);
    record = cause;
  }
}

ErrorRecord* ErrorRecord::OutOfMemoryRecord() {
  return OutOfMemory();
}

WString ErrorRecord::Text() const {
  WString out;
  ops->Text(out, this);
  return out;
}

Error::Error(ErrorCode code, const ErrorPlace& place) noexcept {
  // Code 0 means success, so no record is made and the message is ignored.
  if (code == 0) return;
  record_ = Allocate(kHeader, code, &kPlainOps, place);
  if (record_ == nullptr) record_ = OutOfMemory();
}

Error::Error(ErrorCode code, const char* message, const ErrorPlace& place) noexcept {
  if (code == 0) return;
  // The terminator is counted in. A null message adds no bytes and leaves the text field 0, which
  // reads back as an empty text.
  size_t len = message ? strlen(message) + 1 : 0;
  record_ = Allocate(kMessage + len, code, &kNarrowOps, place);
  if (record_ == nullptr) {
    record_ = OutOfMemory();
    return;
  }
  if (message != nullptr) {
    auto* base = reinterpret_cast<unsigned char*>(record_);
    memcpy(base + kMessage, message, len);
    uint64_t off = kMessage;
    memcpy(base + kTextField, &off, sizeof off);
  }
}

Error::Error(ErrorCode code, const char16_t* message, const ErrorPlace& place) noexcept {
  if (code == 0) return;
  size_t units = message ? std::char_traits<char16_t>::length(message) + 1 : 0;
  // kMessage is a multiple of 8, so the UTF-16 text that starts there is aligned.
  record_ = Allocate(kMessage + 2 * units, code, &kWideOps, place);
  if (record_ == nullptr) {
    record_ = OutOfMemory();
    return;
  }
  if (message != nullptr) {
    auto* base = reinterpret_cast<unsigned char*>(record_);
    memcpy(base + kMessage, message, 2 * units);
    uint64_t off = kMessage;
    memcpy(base + kTextField, &off, sizeof off);
  }
}

Error Error::WithParams(ErrorCode code, const char16_t* message, const ErrorPlace& place,
                        std::initializer_list<ErrorParam> params) noexcept {
  if (code == 0) return Error();
  size_t units = message ? std::char_traits<char16_t>::length(message) : 0;
  ErrorRecord* r = BuildParamRecord(ParamRecordKind::kRaised, code, message, units, place,
                                    params.begin(), params.size());
  return Adopt(r != nullptr ? r : OutOfMemory());
}

// Works in two passes: the first adds up the block's size, the second writes the same pieces in
// the same order, so a change to one needs the same change in the other. Raised records get
// "$module" appended to their names; the other kind lists just the names given. Returns null when
// the block cannot be had. `units` leaves out the message's terminator, and the parameter names
// must not be null.
ErrorRecord* BuildParamRecord(ParamRecordKind kind, ErrorCode code, const char16_t* message,
                              size_t units, const ErrorPlace& place, const ErrorParam* params,
                              size_t count) noexcept {
  const bool raised = kind == ParamRecordKind::kRaised;
  size_t size = kMessage + sizeof(ParamLayout) + 4 * count;
  size = (size + 1) & ~size_t{1};
  size_t msg_off = size;
  if (message != nullptr) size += 2 * (units + 1);
  size_t names_off = size;
  for (size_t i = 0; i < count; ++i) size += strlen(params[i].name) + 1;
  if (raised) size += sizeof("$module");
  if (!raised && count == 0) size += 1;  // the empty list's terminator
  // Example with a 64-byte header, the message "x" and one narrow parameter path = "/a": the
  // message starts at 84, the names at 88 and take 13 bytes. The type byte falls at 101, its value
  // at 102, and the block is 105 bytes long.
  for (size_t i = 0; i < count; ++i) {
    if ((size & 1) == 0) ++size;  // the value after the type byte is 2-aligned
    size += 1;
    switch (params[i].type) {
      case ErrorParam::kNarrow:
        size += params[i].narrow.size() + 1;
        break;
      case ErrorParam::kWide:
        size += 2 * (params[i].wide.size() + 1);
        break;
      case ErrorParam::kNumber:
        size += 8;
        break;
    }
  }
  ErrorRecord* r = Allocate(size, code, raised ? &kParamOps : &kRebuiltOps, place);
  if (r == nullptr) return nullptr;
  auto* base = reinterpret_cast<unsigned char*>(r);
  if (message != nullptr) {
    uint64_t off = msg_off;
    memcpy(base + kTextField, &off, sizeof off);
    memcpy(base + msg_off, message, 2 * units);  // the terminator is zeroed already
  }
  ParamLayout l{static_cast<uint32_t>(names_off), static_cast<uint32_t>(count)};
  memcpy(base + kMessage, &l, sizeof l);
  char* names = reinterpret_cast<char*>(base + names_off);
  for (size_t i = 0; i < count; ++i) {
    size_t n = strlen(params[i].name);
    memcpy(names, params[i].name, n);
    names += n;
    // A raised list needs a comma after its last name too, because "$module" follows.
    if (raised || i + 1 < count) *names++ = ',';
  }
  if (raised) {
    memcpy(names, "$module", sizeof("$module"));
    names += sizeof("$module");
  } else {
    *names++ = 0;
  }
  size_t off = static_cast<size_t>(reinterpret_cast<unsigned char*>(names) - base);
  for (size_t i = 0; i < count; ++i) {
    const ErrorParam& p = params[i];
    // Same padding as in the size pass: the type byte goes to an odd offset so that the value
    // after it is even, as ParamWide needs to return a char16_t pointer into the block.
    if ((off & 1) == 0) ++off;
    uint32_t off32 = static_cast<uint32_t>(off);
    memcpy(base + kMessage + sizeof l + 4 * i, &off32, sizeof off32);
    unsigned char* v = base + off;
    *v++ = static_cast<unsigned char>(p.type);
    off += 1;
    switch (p.type) {
      case ErrorParam::kNarrow:
        if (!p.narrow.empty()) memcpy(v, p.narrow.data(), p.narrow.size());
        // The extra byte skipped is the terminator, still zero from Allocate.
        off += p.narrow.size() + 1;
        break;
      case ErrorParam::kWide:
        if (!p.wide.empty()) memcpy(v, p.wide.data(), 2 * p.wide.size());
        off += 2 * (p.wide.size() + 1);
        break;
      case ErrorParam::kNumber:
        memcpy(v, &p.number, 8);
        off += 8;
        break;
    }
  }
  return r;
}

Error::Error(const Error& other) noexcept : record_(other.record_) {
  AddRef(record_);
}

Error& Error::operator=(const Error& other) noexcept {
  if (this != &other) {
    // The new reference is taken before the old one is dropped, so a record common to both sides
    // never reaches zero in between.
    AddRef(other.record_);
    ErrorRecord::Release(record_);
    record_ = other.record_;
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    ErrorRecord::Release(record_);
    record_ = other.record_;
    other.record_ = nullptr;
  }
  return *this;
}

Error::~Error() {
  ErrorRecord::Release(record_);
}

void Error::Anchor() const {}

Error& Error::SetCause(const Error& cause) noexcept {
  // LinkCause uses up one reference, and `cause` keeps its own. This also makes e.SetCause(e)
  // work: the count is now at least 2, so the head is cloned and the chain gets no loop.
  AddRef(cause.record_);
  LinkCause(record_, cause.record_);
  return *this;
}

Error& Error::AddPosixError(int error_number) noexcept {
  ErrorRecord* r = Allocate(kHeader, kErrPosix, &kPosixOps, OV_PLACE("AddPosixError"));
  if (r == nullptr) {
    r = OutOfMemory();
  } else {
    // Replaces the block length set by Allocate; PosixText, PosixNumber and ClonePosix read the
    // error number from here. The shared out-of-memory record must not be written to, hence the
    // branch.
    r->size = static_cast<uint32_t>(error_number);
  }
  LinkCause(record_, r);
  return *this;
}

Error Error::Cause() const {
  if (record_ == nullptr || record_->cause == nullptr) return Error();
  AddRef(record_->cause);
  // Adopt does not add a reference, so the one taken above belongs to the returned error.
  return Adopt(record_->cause);
}

bool Error::HasCode(ErrorCode code) const {
  for (const ErrorRecord* r = record_; r != nullptr; r = r->cause)
    if (r->code == code) return true;
  return false;
}

const Error& NoError() {
  static const Error none;
  return none;
}

void ThrowIfPosixError(int result, ErrorCode code, const ErrorPlace& place) {
  if (result == 0) return;
  Error e(code, place);
  // Takes the code from `result`, as pthread functions return it, and not from errno.
  e.AddPosixError(result);
  throw e;
}

Error MakeErrnoError(const ErrorPlace& place, ErrorCode code) {
  // Saved first, because allocating the record may change errno.
  int saved = errno;
  Error e(code, place);
  e.AddPosixError(saved);
  return e;
}

char16_t* WidenAscii(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  auto* out = new char16_t[n + 1];
  // The cast prevents sign extension where char is signed: byte 0xE9 becomes 0x00E9.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[n] = 0;
  return out;
}

char* NarrowAscii(const char16_t* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::char_traits<char16_t>::length(text);
  auto* out = new char[n + 1];
  // Only the low byte survives, so text beyond U+00FF is altered: U+0141 becomes 0x41, "A".
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  out[n] = 0;
  return out;
}

}  // namespace Common
