// The request loop of one connection.
#include "session.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

namespace GatewaySim {

namespace {

std::string HexText(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

void LogCall(Call& call, uint64_t nth) {
  std::string line = "conn=" + std::to_string(call.conn.number()) +
                     " method=" + MethodName(static_cast<uint64_t>(call.method)) +
                     " nth=" + std::to_string(nth);
  if (!IsStreamMethod(call.method)) line += " invoke=" + std::to_string(call.invoke_id);
  line += call.fields;
  line += " status=" + HexText(call.status);
  std::string faults = call.faults.Describe();
  if (!faults.empty()) line += " faults=\"" + faults + "\"";
  if (!call.note.empty()) line += " note=\"" + Escape(call.note) + "\"";
  call.gw.stats.Log(line);
}

// Answers a request that this gateway does not serve: status 0x9800E0 with
// the next 8 bytes echoed as the invoke id (a short request's header). The
// body's length is unknown, so the connection ends after the reply.
void RefuseUnknown(Gateway& gw, Connection& conn, uint64_t code, bool read_id, uint64_t id,
                   LegacyMode mode) {
  if (read_id) {
    uint8_t raw[8];
    if (!conn.ReadExact(raw, 8)) return;
    id = GetU64(raw);
  }
  gw.stats.Log("conn=" + std::to_string(conn.number()) + " method=" + MethodName(code) +
               " code=" + HexText(code) + " invoke=" + std::to_string(id) +
               (mode == LegacyMode::kClose ? " closed" : " status=0x9800e0"));
  if (mode == LegacyMode::kClose) return;
  Writer w;
  w.U32(kStatusUnknownRequest).U64(id);
  conn.WriteAll(w.bytes().data(), w.bytes().size());
}

}  // namespace

void Call::Field(const std::string& key, uint64_t value, bool hex) {
  fields += " " + key + "=" + (hex ? HexText(value) : std::to_string(value));
}

void Call::TextField(const std::string& key, const std::string& value) {
  fields += " " + key + "=\"" + Escape(value) + "\"";
}

bool Call::ShouldExecute(uint32_t* reply_status) {
  faults.MergeFrom(
      gw.faults.MatchFields(MethodName(static_cast<uint64_t>(method)), fields, conn.number()));
  if (!faults.status) return true;
  *reply_status = *faults.status;
  return false;
}

namespace {

// Another client of the account, through the gateway's own rules: it locks
// each file whose name ends with `end` and that was written since this
// simulator started (a test's own run's files, not what earlier runs on the
// store kept) exclusively, rewrites it at the same size and unlocks it; a
// file another holder keeps locked is left alone.
// What it did goes into the call's note.
void PlayOtherWriter(Call& call, const std::string& end) {
  std::lock_guard<std::mutex> hold(call.gw.state);
  std::vector<FileKey> keys;
  for (const auto& [key, file] : call.gw.store.files())
    if (file.mtime_us >= call.gw.started_us && key.name.size() >= end.size() &&
        key.name.compare(key.name.size() - end.size(), end.size(), end) == 0)
      keys.push_back(key);
  for (const FileKey& key : keys) {
    uint64_t id = 0;
    const uint32_t status = call.gw.locks.Lock(key, 0, kLockExclusive, &id);
    std::string what;
    if (status != kStatusOk) {
      what = "left (locked: " + HexText(status) + ")";
    } else {
      what = call.gw.store.Rewrite(key) ? "rewritten" : "not rewritten (store failure)";
      call.gw.locks.Unlock(key, id);
    }
    if (!call.note.empty()) call.note += "; ";
    call.note += "other writer: " + key.name + " " + what;
  }
}

}  // namespace

bool SendReplyBytes(Call& call, const std::vector<uint8_t>& bytes) {
  if (call.faults.hold) {
    std::ofstream(*call.faults.hold + ".held").flush();
    call.gw.AwaitFile(*call.faults.hold, 120000);
  }
  if (call.faults.delay_ms) call.gw.Sleep(call.faults.delay_ms);
  if (call.faults.other_writer) PlayOtherWriter(call, *call.faults.other_writer);
  if (call.faults.close == CloseMode::kBeforeHeader) {
    call.note = "closed before the reply header on request";
    return false;
  }
  if (call.faults.close == CloseMode::kMidBody) {
    call.conn.WriteAll(bytes.data(), bytes.size() / 2);
    call.note = "closed in the middle of the reply on request";
    return false;
  }
  return call.conn.WriteAll(bytes.data(), bytes.size());
}

bool KeepOpenAfterReply(Call& call) {
  if (call.faults.close != CloseMode::kAfterReply) return true;
  call.note = "closed after the reply on request";
  return false;
}

void ServeConnection(Gateway& gw, Connection& conn) {
  Layout layout = gw.options.layout;
  if (layout == Layout::kAuto) layout = LayoutOfSubject(conn.subject());
  while (true) {
    uint8_t head[8];
    if (!conn.ReadExact(head, 8)) return;  // the client closed the connection
    uint64_t code = GetU64(head);
    std::string name = MethodName(code);
    uint64_t nth = gw.stats.CountRequest(name);
    if (!IsKnownMethod(code)) {
      RefuseUnknown(gw, conn, code, true, 0, LegacyMode::kStatus);
      return;
    }
    Method method = static_cast<Method>(code);
    uint64_t id = 0;
    if (!IsStreamMethod(method)) {
      uint8_t raw[8];
      if (!conn.ReadExact(raw, 8)) return;
      id = GetU64(raw);
    }
    if (gw.options.legacy != LegacyMode::kNone && IsNonLegacyMethod(method)) {
      RefuseUnknown(gw, conn, code, false, id, gw.options.legacy);
      return;
    }

    Reader reader(conn);
    Call call{gw,     conn, reader, method, id, gw.faults.Match(name, nth, conn.number()),
              layout, {},   0,      {}};
    bool keep = false;
    if (IsStreamMethod(method)) {
      keep = HandleStreamRequest(call);
    } else {
      Reply reply;
      if (HandleShortRequest(call, &reply)) {
        if (call.faults.done_status) reply.status = *call.faults.done_status;
        call.status = reply.status;
        Writer w;
        w.U32(reply.status).U64(call.faults.wrong_invoke_id ? id + 1 : id);
        if (reply.status == kStatusOk) {
          w.bytes().insert(w.bytes().end(), reply.body.bytes().begin(), reply.body.bytes().end());
        }
        keep = SendReplyBytes(call, w.bytes()) && KeepOpenAfterReply(call);
      }
    }
    if (!reader.ok()) {
      if (reader.failure() == "end of stream") {
        call.note = "connection ended inside the request";
      } else {
        call.note = "protocol violation: " + reader.failure();
        gw.stats.CountViolation(conn.number(), reader.failure());
      }
    }
    LogCall(call, nth);
    if (!keep) return;
  }
}

}  // namespace GatewaySim
