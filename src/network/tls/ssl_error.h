// OpenSSL failures as error values. OpenSSL keeps a queue of errors per
// thread; every TLS error site that follows an OpenSSL failure builds its own
// error and hands it to RaiseSslError, which drains the queue into the
// error's cause chain, one record of code 0x30411 (kErrTlsOpenSsl) per queued error, oldest
// first.
//
// Each such record carries the named parameters "SSLErrorCode" (the packed
// code, below), "ErrorString", "File", "Line" and "Data"; the storage client
// reads "SSLErrorCode" to see which alert a gateway sent.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"

namespace Network {

// The packed OpenSSL error code handed to callers: library in bits 24 to 31,
// reason in bits 0 to 11 (bits 12 to 23 once held the function and stay 0).
// OpenSSL 3 packs its own codes differently, so the fields are taken apart
// with ERR_GET_LIB and ERR_GET_REASON and put together in this layout.
uint32_t PackSslErrorCode(unsigned long openssl_error);

// The TLS alert a peer sent, when `record` is a queued OpenSSL error
// (kErrTlsOpenSsl) that reports one: OpenSSL gives a received alert as a
// reason of its SSL library, the alert's number plus 1000. Nothing for any
// other record.
std::optional<uint32_t> ReceivedTlsAlert(const Common::ErrorRecord& record);

// `base` with the calling thread's OpenSSL error queue as its cause chain
// (any cause `base` had is dropped). The queue is empty afterwards. With an
// empty queue the result is `base` unchanged. The result is traced at level 1.
Common::Error RaiseSslError(const Common::Error& base);

// Drains the queue into one error 0x30411 (kErrTlsOpenSsl) whose narrow message is `text`,
// ": \n", then each queued error's text and "\n". The empty error when the
// queue is empty.
Common::Error GetSslErrors(const char* text);

}  // namespace Network
