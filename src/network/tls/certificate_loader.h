// Loading certificates from PEM files and directory trees named by
// file-scheme URIs. A URI's fragment, when present, picks the certificates
// whose SHA-1 thumbprint (40 upper-case hexadecimal digits) it starts with.
#pragma once

#include <memory>
#include <vector>

#include "network/tls/certificate.h"

class i_dir;
class ri_file;

namespace Network {

class Uri;

// Appends every certificate of the PEM text in `file` (with the private key
// that comes with it) to `out`, each remembering `uri`. Throws 0x303EB (kErrTlsFileBio) when no
// BIO can be made, 0x303E9 (kErrTlsPemRead) when the text holds no PEM block that reads, and
// 0x303E9 (kErrTlsPemRead) "The private key is encrypted." for a key that would need a
// pass phrase.
void LoadCertificatesFromFile(ri_file& file, const Uri* uri,
                              std::vector<std::unique_ptr<CertificateObject>>& out);

// Walks `dir` and its subdirectories (directory links are not followed) and
// loads every regular file or link to one that holds certificates; entries
// that fail are skipped. Throws 0x30406 (kErrTlsMissing) without a directory.
void LoadCertificatesFromDir(i_dir* dir, std::vector<std::unique_ptr<CertificateObject>>& out);

// The certificates a file-scheme URI names: a file, or every file of a
// directory tree when the path names a directory or ends with "/". Relative
// paths start at the process's current directory. Throws 0x303E9 (kErrTlsPemRead) without a
// URI and 0x30406 (kErrTlsMissing) for another scheme.
std::unique_ptr<CertIterator<CertificateObject>> EnumCertificatesForFileScheme(const Uri* uri);

// As above with relative paths starting at `base`.
std::unique_ptr<CertIterator<CertificateObject>> EnumCertificatesForFileScheme(const Uri* uri,
                                                                               i_dir& base);

// A copy of the first certificate the URI names; null when it names none.
std::unique_ptr<CertificateObject> LoadCertificateFromUri(const Uri* uri);

}  // namespace Network
