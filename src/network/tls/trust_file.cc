/*
 * Turns the path held in an environment variable into CA certificates in an OpenSSL store, or into
 * an error that names the path and the reason. LoadTrustFile examines the path through a
 * descriptor of its own before OpenSSL reads the file. CheckTrustFile runs the same loader on a
 * store it then discards, so a check reports what a real load would. An empty Common::Error means
 * success in both.
 */
#include "network/tls/trust_file.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/tls/ssl_error.h"
#include "network/tls/tls_codes.h"

namespace Network {
namespace {

constexpr char kVariable[] = "QUANDOR_TLS_CA_FILE";

Common::Error TrustFileError(const std::string& path, const std::string& reason) {
  WString wide_path;
  // Each byte becomes one wide character, so the UTF-8 pair C3 A9 shows as two. The cast stops
  // bytes above 0x7F from being sign-extended where char is signed.
  for (char c : path) wide_path.push_back(static_cast<unsigned char>(c));
  const std::string text = "The CA file " + path + " named by " + kVariable +
                           " cannot be used: " + reason + ".";
  WString wide_text;
  for (char c : text) wide_text.push_back(static_cast<unsigned char>(c));
  return Common::Error::WithParams(kErrTlsMissing, wide_text.c_str(), OV_PLACE("LoadTrustFile"),
                                   {Common::ErrorParam::Wide("path", wide_path)});
}

}  // namespace

std::string TrustFileName() {
  const char* value = getenv(kVariable);
  return value != nullptr ? value : "";
}

Common::Error LoadTrustFile(X509_STORE* store, const std::string& path) {
  // Opened without waiting (a pipe without a writer would hold the run up
  // for ever) and looked at before OpenSSL reads it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return TrustFileError(path, std::strerror(errno));
  struct stat info = {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular) return TrustFileError(path, "it is not a regular file");
  if (X509_STORE_load_locations(store, path.c_str(), nullptr) != 1)
    return RaiseSslError(TrustFileError(path, "it holds no certificate in PEM form"));
  return Common::Error();
}

Common::Error CheckTrustFile() {
  const std::string path = TrustFileName();
  if (path.empty()) return Common::Error();
  X509_STORE* scratch = X509_STORE_new();
  if (scratch == nullptr) return RaiseSslError(TrustFileError(path, "no memory to load it"));
  Common::Error e = LoadTrustFile(scratch, path);
  X509_STORE_free(scratch);
  return e;
}

}  // namespace Network
