// OpenSSL error queue into cause chains (see ssl_error.h).
#include "network/tls/ssl_error.h"

#include <openssl/err.h>

#include <string>
#include <vector>

#include "common/trace.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/tls_codes.h"

namespace Network {

// Turns the calling thread's OpenSSL error queue into error values. RaiseSslError drains it into
// linked records built by MakeSslErrorRecord, whose code uses the layout packed here;
// ReceivedTlsAlert takes that layout apart again, so the two must change together. GetSslErrors
// drains the same queue into one text, so whichever runs first leaves nothing for the other.
uint32_t PackSslErrorCode(unsigned long e) {
  uint32_t lib = static_cast<uint32_t>(ERR_GET_LIB(e)) & 0xFF;
  uint32_t reason = static_cast<uint32_t>(ERR_GET_REASON(e)) & 0xFFF;
  return lib << 24 | reason;
}

std::optional<uint32_t> ReceivedTlsAlert(const Common::ErrorRecord& record) {
  constexpr uint32_t kSslLibrary = 20;
  constexpr uint32_t kAlertOffset = 1000;
  constexpr uint32_t kLastAlert = 255;
  if (record.code != kErrTlsOpenSsl) return std::nullopt;
  const uint64_t packed = record.NumberParam("SSLErrorCode");
  const uint32_t reason = static_cast<uint32_t>(packed & 0xFFF);
  // For 0x14000415 the library is 0x14, or 20, and the reason 0x415, or 1045, which gives alert
  // 45. Reasons outside 1000 to 1255 are OpenSSL's own errors, not received alerts.
  if (((packed >> 24) & 0xFF) != kSslLibrary || reason < kAlertOffset ||
      reason > kAlertOffset + kLastAlert)
    return std::nullopt;
  return reason - kAlertOffset;
}

namespace {

// One queued OpenSSL error as a record of code 0x30411 (kErrTlsOpenSsl).
Common::Error MakeSslErrorRecord(unsigned long e, const char* file, int line, const char* data,
                                 int flags) {
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  const char* reason = ERR_reason_error_string(e);
  WString message;
  // Widened through unsigned char so that a byte above 0x7F does not become a sign-extended unit.
  if (reason != nullptr)
    for (const char* p = reason; *p; ++p) message.push_back(static_cast<unsigned char>(*p));
  // The data is printable text only when ERR_TXT_STRING is set.
  const char* data_text = (data != nullptr && (flags & ERR_TXT_STRING)) ? data : "";
  return Common::Error::WithParams(
      kErrTlsOpenSsl, reason != nullptr ? message.c_str() : nullptr, OV_PLACE("RaiseSslError"),
      {Common::ErrorParam::Number("SSLErrorCode", PackSslErrorCode(e)),
       Common::ErrorParam::Narrow("ErrorString", text),
       Common::ErrorParam::Narrow("File", file != nullptr ? file : ""),
       Common::ErrorParam::Number("Line", static_cast<uint64_t>(line < 0 ? 0 : line)),
       Common::ErrorParam::Narrow("Data", data_text)});
}

}  // namespace

Common::Error RaiseSslError(const Common::Error& base) {
  InitSslLibrary();  // the error texts
  std::vector<Common::Error> records;
  for (;;) {
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    // Removes the oldest entry. The file and data pointers refer to OpenSSL's own error storage,
    // so the record is built before the next call.
    unsigned long e = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
    if (e == 0) break;
    records.push_back(MakeSslErrorRecord(e, file, line, data, flags));
  }
  Common::Error result = base;
  if (!records.empty()) {
    // Link from the newest back to the oldest, then hang the chain on the base.
    Common::Error chain;
    // For entries A, B, C, oldest first, C is taken first, B gets C as its cause and A gets B, so
    // the base ends up with A as its direct cause.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      Common::Error link = std::move(*it);
      if (!chain.Empty()) link.SetCause(chain);
      chain = std::move(link);
    }
    result.SetCause(chain);
  }
  Common::TraceError(1, result);
  return result;
}

Common::Error GetSslErrors(const char* text) {
  InitSslLibrary();
  std::string message;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    // The heading is written with the first error only, so an empty message afterwards proves the
    // queue was empty.
    if (message.empty()) message = std::string(text) + ": \n";
    char buffer[120];
    ERR_error_string_n(e, buffer, sizeof buffer);
    message += buffer;
    message += "\n";
  }
  if (message.empty()) return Common::Error();
  return Common::Error(kErrTlsOpenSsl, message.c_str(), OV_PLACE("GetSslErrors"));
}

}  // namespace Network
