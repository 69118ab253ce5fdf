// The error codes of the storage protocol layer (module 0x203) and the
// server statuses (module 0x98) that the storage client recognises.
#pragma once

#include "common/error.h"

namespace QStorage {

// Module 0x203: faults of the protocol, the connection and the handshake.
enum ProtocolErrorCode : Common::ErrorCode {
  kErrProtocolViolation = 0x2030002,    // malformed reply, misuse of a sample stream
  kErrEndOfStream = 0x2030003,          // "Unexpected end of stream"
  kErrSendFailed = 0x2030004,           // "Failed to send data"
  kErrSocketClosed = 0x2030006,         // "Socket already closed"
  kErrNetworkTimeout = 0x2030008,       // "Network timeout." (sample transfer)
  kErrRequestTimeout = 0x2030009,       // "Request timeout"
  kErrSampleSize = 0x203000A,           // "Chunk size is zero.", "Chunk size too big."
  kErrGetCertificate = 0x203000F,       // "Failed to get certificate"
  kErrRenewCertificate = 0x2030010,     // renewing the client certificate failed
  kErrRenewedCertRejected = 0x2030011,  // "Server rejects renewed certificate"
  kErrRedirected = 0x2030012,           // "Redirected"
  kErrHandshake = 0x2030013,            // handshake refused or inconsistent
};

// Module 0x98: statuses of the storage gateway named by the client.
enum ServerStatus : Common::ErrorCode {
  kStatusNotSupported = 0x980004,
  kStatusFileNotFound = 0x980028,
  kStatusDiskFull = 0x98005D,
  kStatusLockViolation = 0x980068,
  kStatusReadOnly = 0x98006A,
  kStatusUnknownRequest = 0x988072,
  kStatusSocketReceive = 0x9800E0,  // what an old gateway answers to a method it lacks
  kStatusLockConflict = 0x980410,
  kStatusLockInvalid = 0x980411,
  kStatusAccountLocked = 0x98041A,
};

}  // namespace QStorage
