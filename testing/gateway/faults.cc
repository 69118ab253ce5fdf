// Parsing and matching of injected faults.
#include "faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "wire.h"

namespace GatewaySim {

namespace {

// Turns the text of a fault into a Fault, keeps the faults in a table and answers which actions
// apply to a call. ParseFault splits the text into items and checks each value; FaultTable then
// filters by method, connection, call number and contained texts, and merges the actions of the
// faults that pass, in table order. Faults without texts go through Match, which relies on the
// caller's call number, the others through MatchFields, which keeps its own counts under a mutex.
// Add takes no lock, so the table must be filled before threads start matching, as the Gateway
// constructor does.
bool ParseNumber(const std::string& text, uint64_t* value) {
  // strtoull would accept these itself and turn "-1" into the largest 64-bit value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "10" is 10, "0x10" is 16 and "010" is 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno reports a value beyond 64 bits, and a character left at `end` reports trailing text, as
  // in "5ms".
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// For unsigned T, T(~T(0)) is its largest value; the outer cast matters for uint16_t, where ~
// works on an int and gives -1. So a uint16_t takes 65535 and refuses 65536 instead of wrapping it
// to 0.
template <typename T>
bool ParseBounded(const std::string& text, T* value) {
  uint64_t v = 0;
  if (!ParseNumber(text, &v) || v > static_cast<uint64_t>(T(~T(0)))) return false;
  *value = static_cast<T>(v);
  return true;
}

// Empty text gives no parts, and a separator at the end adds none: "a," is one part, while "a,,b"
// is three with an empty one in the middle.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

// An optional counts as set even when it holds 0, so a later short-read=0 replaces short-read=5.
// The plain delays have no such mark: a later delay=0 leaves the earlier delay. Flags can only be
// switched on, and a caps list is replaced whole, not joined.
void FaultActions::MergeFrom(const FaultActions& o) {
  if (o.status) status = o.status;
  if (o.final_status) final_status = o.final_status;
  if (o.done_status) done_status = o.done_status;
  wrong_invoke_id |= o.wrong_invoke_id;
  if (o.close != CloseMode::kNone) close = o.close;
  if (o.delay_ms) delay_ms = o.delay_ms;
  if (o.sample_delay_ms) sample_delay_ms = o.sample_delay_ms;
  oversize_sample |= o.oversize_sample;
  last_empty |= o.last_empty;
  if (o.short_read) short_read = o.short_read;
  if (o.omit) omit = o.omit;
  if (o.other_writer) other_writer = o.other_writer;
  if (o.hold) hold = o.hold;
  if (o.start_offset) start_offset = o.start_offset;
  if (o.sample_size) sample_size = o.sample_size;
  if (o.first_sample_size) first_sample_size = o.first_sample_size;
  if (o.redirect) redirect = o.redirect;
  if (o.redirect_type) redirect_type = o.redirect_type;
  redirect_nul |= o.redirect_nul;
  if (o.caps) caps = o.caps;
  fewer_caps |= o.fewer_caps;
  if (o.reject != RejectMode::kNone) reject = o.reject;
}

// The order is that of the lines below, not of the fault's text, and several actions are named
// without their value, so the result cannot be parsed back into the same fault.
std::string FaultActions::Describe() const {
  std::string d;
  auto add = [&d](const std::string& s) {
    if (!d.empty()) d += ',';
    d += s;
  };
  if (status) add("status=" + Hex(*status));
  if (final_status) add("final-status=" + Hex(*final_status));
  if (done_status) add("done-status=" + Hex(*done_status));
  if (wrong_invoke_id) add("invoke-id=wrong");
  // Indexed by the numeric value of CloseMode, so the order must follow the enum; a new mode needs
  // its text at the same position.
  static const char* const kClose[] = {"", "before-header", "mid-body", "mid-sample",
                                       "after-reply"};
  if (close != CloseMode::kNone) add(std::string("close=") + kClose[static_cast<int>(close)]);
  if (delay_ms) add("delay=" + std::to_string(delay_ms));
  if (sample_delay_ms) add("sample-delay=" + std::to_string(sample_delay_ms));
  if (oversize_sample) add("oversize-sample");
  if (last_empty) add("last-empty");
  if (short_read) add("short-read=" + std::to_string(*short_read));
  if (omit) add("omit");
  if (other_writer) add("other-writer");
  if (hold) add("hold");
  if (start_offset) add("start-offset=" + std::to_string(*start_offset));
  if (sample_size) add("sample-size=" + std::to_string(*sample_size));
  if (first_sample_size) add("first-sample-size=" + std::to_string(*first_sample_size));
  if (redirect) add("redirect");
  if (redirect_type) add("redirect-type=" + std::to_string(*redirect_type));
  if (redirect_nul) add("redirect-nul");
  if (caps) add("caps");
  if (fewer_caps) add("fewer-caps");
  if (reject != RejectMode::kNone) add("reject");
  return d;
}

// Works on a local Fault and moves it out only at the end, so `*fault` is untouched on failure. A
// repeated key overwrites its earlier value, except match, which collects its texts.
bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
  Fault f;
  FaultActions& a = f.actions;
  for (const std::string& item : Split(text, ',')) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    // Only the first '=' separates, so match=name="x.ybk" gives the key "match" and the value
    // name="x.ybk". A value can hold no comma, as the items were already split there.
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool ok = true;
    if (key == "method") {
      Method m;
      // `m` serves only to check the name; the table compares methods as text.
      ok = value == "any" || value == "Connect" || MethodFromName(value, &m);
      f.method = value;
    } else if (key == "nth") {
      size_t dash = value.find('-');
      // Zero is refused because nth_from of 0 means no limit. "3" gives the range 3 to 3, "3-5"
      // gives 3 to 5, and "5-3" fails the check below.
      ok = ParseNumber(value.substr(0, dash), &f.nth_from) && f.nth_from > 0;
      f.nth_to = f.nth_from;
      if (ok && dash != std::string::npos) {
        ok = ParseNumber(value.substr(dash + 1), &f.nth_to) && f.nth_to >= f.nth_from;
      }
    } else if (key == "conn") {
      ok = ParseNumber(value, &f.conn) && f.conn > 0;
    } else if (key == "match") {
      // An empty text is contained in every string and would filter nothing.
      ok = !value.empty();
      f.match.push_back(value);
    } else if (key == "status") {
      // A status replaces the handling, so it must be a refusal.
      ok = ParseBounded(value, &a.status.emplace()) && *a.status != 0;
    } else if (key == "final-status") {
      // emplace sets the optional before parsing, so an explicit 0 counts as given. If parsing
      // fails, the zero left behind is dropped with `f`.
      ok = ParseBounded(value, &a.final_status.emplace());
    } else if (key == "done-status") {
      ok = ParseBounded(value, &a.done_status.emplace());
    } else if (key == "invoke-id") {
      ok = value == "wrong";
      a.wrong_invoke_id = true;
    } else if (key == "close") {
      if (value == "before-header") {
        a.close = CloseMode::kBeforeHeader;
      } else if (value == "mid-body") {
        a.close = CloseMode::kMidBody;
      } else if (value == "mid-sample") {
        a.close = CloseMode::kMidSample;
      } else if (value == "after-reply") {
        a.close = CloseMode::kAfterReply;
      } else {
        ok = false;
      }
    } else if (key == "delay") {
      ok = ParseBounded(value, &a.delay_ms);
    } else if (key == "sample-delay") {
      ok = ParseBounded(value, &a.sample_delay_ms);
    } else if (key == "oversize-sample") {
      a.oversize_sample = true;
    } else if (key == "last-empty") {
      a.last_empty = true;
    } else if (key == "short-read") {
      ok = ParseNumber(value, &a.short_read.emplace());
    } else if (key == "hold") {
      ok = !value.empty();
      a.hold = value;
    } else if (key == "omit") {
      ok = !value.empty();
      a.omit = value;
    } else if (key == "other-writer") {
      ok = !value.empty();
      a.other_writer = value;
    } else if (key == "start-offset") {
      ok = ParseNumber(value, &a.start_offset.emplace());
    } else if (key == "sample-size") {
      ok = ParseBounded(value, &a.sample_size.emplace());
    } else if (key == "first-sample-size") {
      ok = ParseBounded(value, &a.first_sample_size.emplace());
    } else if (key == "redirect") {
      a.redirect = value;
    } else if (key == "redirect-type") {
      ok = ParseBounded(value, &a.redirect_type.emplace());
    } else if (key == "redirect-nul") {
      a.redirect_nul = true;
    } else if (key == "caps") {
      // Set before the loop, so "caps=" gives an empty list, which differs from no caps key at
      // all.
      auto& caps = a.caps.emplace();
      for (const std::string& c : Split(value, '+')) {
        uint32_t n = 0;
        // Numbers stay below eight per byte of kMaxCapabilityBytes. Once one fails, `ok` stays
        // false and the whole fault is refused, so the 0 pushed for it does not matter.
        ok = ok && ParseBounded(c, &n) && n < kMaxCapabilityBytes * 8;
        caps.push_back(n);
      }
    } else if (key == "fewer-caps") {
      a.fewer_caps = true;
    } else if (key == "reject") {
      ok = RejectModeFromName(value, &a.reject);
    } else {
      *error = "unknown fault key '" + key + "' in '" + text + "'";
      return false;
    }
    if (!ok) {
      *error = "bad value for fault key '" + key + "' in '" + text + "'";
      return false;
    }
  }
  if (f.method.empty()) {
    *error = "fault without method=: '" + text + "'";
    return false;
  }
  *fault = std::move(f);
  return true;
}

namespace {

// "any" leaves out "Connect", so a fault on connection set-up must name it.
bool MethodMatches(const Fault& f, const std::string& method) {
  return f.method == method || (f.method == "any" && method != "Connect");
}

}  // namespace

void FaultTable::Add(Fault fault) {
  faults_.push_back(std::move(fault));
  // Each fault gets a counter, with match= or not, so that one index serves both vectors.
  counts_.push_back(0);
}

FaultActions FaultTable::MatchFields(const std::string& method, const std::string& fields,
                                     uint64_t conn) {
  FaultActions merged;
  // Held for the whole pass, since requests on different connections may advance the same
  // counters.
  std::lock_guard<std::mutex> hold(counts_mutex_);
  for (size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    if (f.match.empty() || !MethodMatches(f, method)) continue;
    if (f.conn != 0 && conn != f.conn) continue;
    bool all = true;
    for (const std::string& text : f.match) all = all && fields.find(text) != std::string::npos;
    if (!all) continue;
    // Counted after the method, connection and text filters but before the nth test. With nth=2
    // the first matching request counts 1 and passes by, the second fires and the third counts 3
    // and passes by. With conn=3 as well, only requests on that connection count.
    const uint64_t nth = ++counts_[i];
    if (f.nth_from != 0 && (nth < f.nth_from || nth > f.nth_to)) continue;
    merged.MergeFrom(f.actions);
  }
  return merged;
}

// Here conn does not affect the count: nth=2,conn=3 fires only if the caller's second call is
// itself on connection 3. No counter changes, so no lock is taken.
FaultActions FaultTable::Match(const std::string& method, uint64_t nth, uint64_t conn) const {
  FaultActions merged;
  for (const Fault& f : faults_) {
    if (!f.match.empty() || !MethodMatches(f, method)) continue;
    if (f.nth_from != 0 && (nth < f.nth_from || nth > f.nth_to)) continue;
    if (f.conn != 0 && conn != f.conn) continue;
    merged.MergeFrom(f.actions);
  }
  return merged;
}

}  // namespace GatewaySim
