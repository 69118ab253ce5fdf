// The directory through which the tool reaches the customer's account: one
// storage client per TLS connection, files opened for reading spread over
// them, and broken connections restored on new clients.
//
// The server's name is resolved once. A file opened for reading goes to the
// first connection on which the same name is not open yet; only when every
// connection has it open is a further client connected, to the next
// resolved address in turn, up to `factor` clients per address (then
// 0x4000B (kFileDriveNotReady) "The drive is not ready."). So several concurrent opens of one
// large file read it over several connections at once. Every such file is a
// RetriableFile: when a read fails with a transient error the directory
// pauses, connects a new client to the next address, re-opens there every
// file that was open on the broken connection at its saved position, and
// the read is repeated, while the failure stays transient and for at most
// timings.restoreAttempts new clients in the whole run; a gateway whose
// certificate fails verification is not tried again.
//
// Listings, entries asked for by name, output files, removals, renames and
// new directories use the first connection. An output file is opened for reading and writing
// (created when missing) and compared with what the storage already holds, so an upload that went
// part of the way before is not sent again.
//
// Every file obtained through the directory must be destroyed before it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "file/dir.h"
#include "storage/client_settings.h"
#include "tool/timings.h"

namespace Network {
class CertificateObject;
}

namespace Tool {

// The storage client settings of the tool: no request retries and no
// append retry buffer, so every failure comes straight back to the
// directory or file that made the request.
QStorage::Settings ToolClientSettings();

// Resolves `host` (20000 ms at most) and connects the first client, for
// `identity` with `certificate`, to the first address. Every client checks
// the gateway's certificate against `host` itself. Each new try of a broken
// connection is told on `notices` with its reason. Throws
// Common::Error 0x30067 when the name cannot be resolved, and what the
// storage client throws when it cannot be made. The clients keep their
// lock journals in `lockJournalDir`, a memory directory (Tool::
// CreateMemoryDir); a new one when null.
std::unique_ptr<rio_dir> CreateMultiConnectionDir(
    const std::string& host, int port, const QStorage::ClientInfo& identity,
    std::unique_ptr<Network::CertificateObject> certificate, int factor,
    const Timings& timings = ProductTimings(), std::FILE* notices = stderr,
    std::unique_ptr<rio_dir> lockJournalDir = nullptr);

}  // namespace Tool
