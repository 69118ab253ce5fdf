// The connection to the customer's account: the client certificate and its
// key from standard input, the identity they carry, the path of the box
// inside the account, and the storage root directory over several storage
// clients.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <utility>

#include "common/wstring.h"
#include "file/dir.h"
#include "file/memory_file.h"
#include "storage/client_settings.h"
#include "tool/console.h"
#include "tool/timings.h"

namespace Network {
class CertificateObject;
}

namespace Tool {

// Every line of `in` followed by a line feed, in a memory file positioned at
// its start (so input that ends with a line feed, or is empty, gains one
// further line feed).
std::unique_ptr<Common::MemoryFile> ReadStandardInput(std::istream& in);

// The box named on the command line (position 11), read as UTF-8 like the
// download's "--file" names: its characters, which is what the storage
// holds it as and how every part of the tool sends and compares it. None
// when the bytes are not valid UTF-8.
std::optional<WString> BoxName(const char* argument);
// The command line's refusal of a box that is not valid UTF-8.
inline constexpr char kBoxNotUtf8[] = "Invalid box name: it is not valid UTF-8.";
// The upload's refusal of a box whose names would not fit the protocol.
inline constexpr char kBoxTooLong[] = "Invalid box name: it is too long.";
// The download's refusal of a "--file" name that is not valid UTF-8.
inline constexpr char kFileNotUtf8[] = "Invalid file name: it is not valid UTF-8.";

// "box/" for a user's certificate.
WString MakeUserBoxPath(const WString& box);
// "brand#account::box::" for an administrator's certificate.
WString MakeAdminBoxPath(const WString& brand, const WString& account, const WString& box);
// The same of the command line's brand and account (positions 7 and 9),
// read as UTF-8 like the box: the front of every full name the run sends.
// Throws std::invalid_argument for values that are not UTF-8, for a colon in
// the account or the box or a "#" or colon in the brand (which would make
// one box's names the front of another's), and for a brand that begins
// with the staging folder's name.
WString AdminBoxPath(const char* brand, const char* account, const WString& box);

// The identity in the client certificate's subject (QStorage::ParseCert).
// A subject that names no client (no common name, or a brand that is no
// number from 1 to 9999) throws kErrCertificateSubject, whose text says
// what it lacks, in place of the storage client's 0x4000E.
QStorage::ClientInfo ClientIdentity(const Network::CertificateObject& certificate);

// Reads the certificate from `in`, derives the identity and makes the
// storage root for the server at position 3 and the port at position 5;
// returns it with the box path (positions 7, 9 and 11; the box as BoxName
// reads it). Throws Common::Error, and std::invalid_argument for a box
// that is not valid UTF-8.
std::pair<std::unique_ptr<rio_dir>, WString> ConnectToStorage(
    char** argv, std::istream& in, const Timings& timings = ProductTimings(),
    const Console& console = Console());

}  // namespace Tool
