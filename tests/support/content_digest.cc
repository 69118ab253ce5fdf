#include "support/content_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace TestSupport {
namespace {

constexpr size_t kChunk = 1 << 20;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Feeds `count` zero bytes to `ctx`.
void HashZeros(EVP_MD_CTX* ctx, uint64_t count) {
  static const std::vector<unsigned char> zeros(kChunk, 0);
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
    EVP_DigestUpdate(ctx, zeros.data(), n);
    count -= n;
  }
}

// Feeds the bytes of [from, to) of `fd` to `ctx` as read; false at the end
// of the file or on an error, with `*at` where reading stopped.
bool HashRead(EVP_MD_CTX* ctx, int fd, uint64_t from, uint64_t to, std::vector<char>& buffer,
              uint64_t* at) {
  for (*at = from; *at < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(to - *at, buffer.size()));
    const ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(*at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got));
    *at += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::string Sha256OfRange(const std::string& path, uint64_t offset, uint64_t bytes) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd >= 0 && fstat(file.fd, &st) == 0) {
    std::vector<char> buffer(kChunk);
    uint64_t end = offset + bytes < offset ? UINT64_MAX : offset + bytes;
    uint64_t at = offset;
    if (S_ISREG(st.st_mode)) {
      // Data and holes in turn; a file system that cannot tell them apart
      // answers with one extent of data to the end.
      end = std::min<uint64_t>(end, static_cast<uint64_t>(st.st_size));
      while (at < end) {
        const off_t data = lseek(file.fd, static_cast<off_t>(at), SEEK_DATA);
        const uint64_t dataAt =
            data < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(data), end);
        HashZeros(ctx.get(), dataAt - at);
        at = dataAt;
        if (at >= end) break;
        const off_t hole = lseek(file.fd, static_cast<off_t>(at), SEEK_HOLE);
        const uint64_t holeAt =
            hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        uint64_t stopped = at;
        if (!HashRead(ctx.get(), file.fd, at, holeAt, buffer, &stopped)) break;
        at = holeAt;
      }
    } else {
      // A device: read to the range's end or the device's.
      HashRead(ctx.get(), file.fd, at, end, buffer, &at);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace TestSupport
