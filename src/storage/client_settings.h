// The records that the parts of the storage client share: who the client
// certificate's owner is, the client's settings with the getter through which
// requests, connections and directories read the current values, and the
// settings store behind that getter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/mutex.h"
#include "common/wstring.h"

namespace QStorage {

// The identity of the certificate's owner, read from its subject.
struct ClientInfo {
  WString subaccount;  // when not empty the storage root is "/" followed by it
  WString brand;       // empty, or a brand number 1..9999 as text (enterprise layout)
  WString user;
  WString email;
  bool admin = false;  // an administrator's certificate (administrator layout)
};

// The client's timings and limits; all times are milliseconds. A
// default-constructed record holds the product's defaults; whoever makes a
// client supplies the whole record and no field is ever replaced by a default.
struct Settings {
  uint32_t requestTimeoutMs = 300000;             // I/O deadline of one request and its reply
  uint32_t reserved1 = 5000;                      // carried along; read by nothing
  uint32_t connectTimeoutMs = 20000;              // one TCP connection plus its TLS set-up
  uint32_t sampleTimeoutMs = 180000;              // each sample of a file transfer
  uint32_t poolIdleTimeMs = 180000;               // how long an idle connection stays pooled
  uint32_t maxIdleConnections = 8;                // idle connections kept per pool; 0 keeps all
  uint32_t maxRetries = 10;                       // retries of a failed request; 0 never retries
  uint32_t retryDelayMs = 10000;                  // pause before a request is sent again
  uint32_t reserved2 = 2;                         // carried along; read by nothing
  uint32_t lockRefreshMs = 150000;                // period of a server-side lock's refresh
  uint32_t flushPeriodMs = 300000;                // period after which an upload stream restarts
  uint64_t appendRetryBufferBytes = 64ull << 20;  // appended bytes kept for resending; 0 off
};

// Returns a copy of the client's current settings.
using SettingsGetter = std::function<Settings()>;

// The client's current settings, read and replaced under a mutex.
class SettingsStorage {
 public:
  explicit SettingsStorage(const Settings& settings) : settings_(settings) {}
  Settings Get() const;
  void Set(const Settings& settings);

 private:
  mutable Mutex mutex_;
  Settings settings_;
};

// A getter bound to the storage; it keeps the storage alive.
SettingsGetter MakeSettingsGetter(const std::shared_ptr<SettingsStorage>& storage);

}  // namespace QStorage
