// The file of extra trust anchors that QUANDOR_TLS_CA_FILE names: loaded
// into the store that verifies the gateway's certificate, and checked
// before a run connects, so that a mistake in it (a file that is missing,
// unreadable, not a file, or without a certificate) is named at once as
// what it is, not taken for a failed connection worth another attempt.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "common/error.h"

namespace Network {

// The variable's value; empty when it is unset or empty.
std::string TrustFileName();

// Loads the CA certificates of the PEM file `path` into `store`. The
// failure names the file and its reason, code 0x30406 (kErrTlsMissing):
// the system's reason it cannot be opened, "it is not a regular file" (a
// directory, a device, a pipe, which would never end), or "it holds no
// certificate in PEM form" with OpenSSL's records as causes.
Common::Error LoadTrustFile(X509_STORE* store, const std::string& path);

// Loads the file the variable names into a scratch store as a connection
// would: empty when the variable is unset or its file loads, else
// LoadTrustFile's error.
Common::Error CheckTrustFile();

}  // namespace Network
