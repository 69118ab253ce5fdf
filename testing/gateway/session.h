// One client connection of the simulator: reads request headers, hands each
// request to its handler and frames the reply, applying injected faults.
// Requests on one connection are served one after the other.
#pragma once

#include <cstdint>
#include <string>

#include "faults.h"
#include "gateway.h"
#include "listing.h"
#include "tls_server.h"
#include "wire.h"

namespace GatewaySim {

// One request being served.
struct Call {
  Gateway& gw;
  Connection& conn;
  Reader& reader;
  Method method;
  uint64_t invoke_id;  // short requests only
  FaultActions faults;
  Layout layout;
  std::string fields;   // decoded fields for the log line
  uint32_t status = 0;  // status sent (final status for streams), for the log
  std::string note;     // why the connection ended, for the log

  // Adds "key=value" to the log fields; text values are quoted and escaped.
  void Field(const std::string& key, uint64_t value, bool hex = false);
  void TextField(const std::string& key, const std::string& value);

  // After the body is decoded: adds the actions of the faults that match
  // the decoded fields; false when an injected status replaces the
  // handling (the status is then already set in the reply).
  bool ShouldExecute(uint32_t* reply_status);
};

// A short reply: status and, for status 0, the body.
struct Reply {
  uint32_t status = 0;
  Writer body;
};

// Short request handlers decode the body and fill the reply. They return
// false when the body could not be read; the connection then ends.
bool HandleShortRequest(Call& call, Reply* reply);

// Stream request handlers send their own reply header and samples and read
// the client's samples. They return false when the connection must end.
bool HandleStreamRequest(Call& call);

// Sends a reply header (with whatever follows it in the same bytes),
// applying the injected delay and the closes before the header and in the
// middle of the body. False when the connection must end.
bool SendReplyBytes(Call& call, const std::vector<uint8_t>& bytes);

// Serves requests until the client closes the connection, a fault ends it
// or a protocol violation is met.
void ServeConnection(Gateway& gw, Connection& conn);

// Names must be usable as they are: a name with an embedded zero byte is
// refused (never cut short at the zero).
inline bool ValidName(const std::string& s) {
  return s.find('\0') == std::string::npos;
}

// A file key as requests carry it: the name, then the suffix.
inline bool ReadKey(Call& call, FileKey* key) {
  return call.reader.String(&key->name) && call.reader.String(&key->suffix);
}

// The key's log fields.
inline void KeyFields(Call& call, const FileKey& key) {
  call.TextField("name", key.name);
  call.TextField("suffix", key.suffix);
}

// A file key followed by the lock id it acts under, with their log fields.
inline bool ReadKeyAndLock(Call& call, FileKey* key, uint64_t* id) {
  if (!ReadKey(call, key) || !call.reader.U64(id)) return false;
  KeyFields(call, *key);
  call.Field("lock", *id, true);
  return true;
}

inline bool ValidKey(const FileKey& key) {
  return ValidName(key.name) && ValidName(key.suffix);
}

// After a reply is sent: false (the connection ends, with the reason noted)
// when a fault asks to close after the reply.
bool KeepOpenAfterReply(Call& call);

}  // namespace GatewaySim
