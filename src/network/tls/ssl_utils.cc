// BIO methods, key types and small helpers (see ssl_utils.h).
#include "network/tls/ssl_utils.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>

#include "common/byte_order.h"
#include "common/error.h"
#include "file/file.h"
#include "network/stream_socket.h"
#include "network/tls/tls_codes.h"

namespace Network {

void InitSslLibrary() {
  // Thread-safe and idempotent: OpenSSL runs its initialisation once.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// Ownership goes to a shared_ptr whose deleter calls BIO_free, so the BIO goes with the last
// holder. A null method gives null, which lets callers pass a failed method table straight in.
std::shared_ptr<BIO> CreateBioHolder(const BIO_METHOD* method) {
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  return std::shared_ptr<BIO>(bio, [](BIO* b) { BIO_free(b); });
}

namespace {

// BIO type numbers of OpenSSL's own socket and file BIOs.
constexpr int kSocketBioType = 0x505;
constexpr int kFileBioType = 0x402;

// --- "stream_socket" ---------------------------------------------------

int SocketBioWrite(BIO* bio, const char* data, int length) {
  // With no retry flag set, OpenSSL takes a failed send as a real error and not as a request to
  // call again later.
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* socket = static_cast<StreamSocket*>(BIO_get_data(bio));
  // The answer is the whole length or -1, since Send gives only a yes or no. OpenSSL therefore
  // never sees a partial count and has no tail to send again.
  return socket->Send(data, static_cast<size_t>(length), nullptr, 0, nullptr, 0) ? length : -1;
}

int SocketBioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* socket = static_cast<StreamSocket*>(BIO_get_data(bio));
  // What has arrived, without waiting for all: the TLS layer reads ahead
  // into a buffer larger than the record it needs and asks again for the
  // rest of a record.
  uint64_t got = socket->Receive(buffer, static_cast<size_t>(length), nullptr, 0, true);
  // The count is held to `length`, so OpenSSL is never told of more bytes than its buffer has. A 0
  // goes out with no retry flag and so reads as the end of the stream, not as "try again".
  return got > static_cast<uint64_t>(length) ? length : static_cast<int>(got);
}

long SocketBioCtrl(BIO* bio, int command, long number, void*) {
  switch (command) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    // OpenSSL flushes its write BIO during the handshake and stops when the answer is not
    // positive, so flush must report success though nothing is buffered here. The other commands
    // of this group are accepted without effect.
    case BIO_CTRL_RESET:
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_C_SET_FD:
      return 1;
    case BIO_C_GET_FD:
      // There is no descriptor to hand out; 1 would name standard output.
      return -1;
    default:
      return 0;
  }
}

// Shared by both BIO kinds. Neither owns the object behind it, so freeing the BIO leaves the
// socket or file untouched.
int BioDestroy(BIO*) {
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, even when several threads arrive together, and kept for the life of
  // the process. If BIO_meth_new fails, the null is kept too and each later call returns it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(kSocketBioType, "stream_socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, SocketBioWrite);
      BIO_meth_set_read(m, SocketBioRead);
      BIO_meth_set_ctrl(m, SocketBioCtrl);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

// --- "ri_file" -----------------------------------------------------------

ri_file* FileOf(BIO* bio) {
  return static_cast<ri_file*>(BIO_get_data(bio));
}

// One line, up to and including its line feed, never past a zero byte; the
// file is moved back to just after what was kept.
int FileBioGets(BIO* bio, char* buffer, int size) {
  if (size <= 0) return 0;
  buffer[0] = 0;
  if (size == 1) return 0;
  ri_file* file = FileOf(bio);
  uint64_t count = 0;
  // Reads a whole block, leaving one byte for the terminator, because the length of the line is
  // not known yet. What lies past the line is given back by the seek below.
  file->Read(buffer, static_cast<uint64_t>(size - 1), count);
  // A count larger than was asked for cannot be relied on and is treated as nothing read.
  if (count > static_cast<uint64_t>(size - 1)) count = 0;
  if (count == 0 || buffer[0] == 0) {
    buffer[0] = 0;
    return 0;
  }
  size_t kept = 0;
  while (kept < count && buffer[kept] != 0) {
    ++kept;
    if (buffer[kept - 1] == '\n') break;
  }
  buffer[kept] = 0;
  // With size 8 and a file that goes on "ab\ncdef", 7 bytes are read, 3 are kept and the file
  // moves back by 4, so the next call starts at 'c'. The byte that the terminator overwrote is
  // read again then.
  if (kept < count) file->SeekRel(-static_cast<int64_t>(count - kept));
  return static_cast<int>(kept);
}

int FileBioRead(BIO* bio, char* buffer, int size) {
  if (size <= 0) return 0;
  ri_file* file = FileOf(bio);
  uint64_t count = 0;
  file->Read(buffer, static_cast<uint64_t>(size), count);
  // An error is reported only when no byte came. Bytes that arrived before it are handed over
  // first.
  if (count == 0 && file->InError()) return -1;
  return count > static_cast<uint64_t>(size) ? size : static_cast<int>(count);
}

long FileBioCtrl(BIO* bio, int command, long number, void*) {
  ri_file* file = FileOf(bio);
  switch (command) {
    case BIO_C_FILE_TELL: {
      // A relative seek by 0 moves nothing and yields the current position.
      int64_t position = file->SeekRel(0);
      return file->InError() ? -1 : static_cast<long>(position);
    }
    case BIO_C_FILE_SEEK:
    case BIO_CTRL_RESET:
      file->Seek(command == BIO_CTRL_RESET ? 0 : number);
      // Success is 0 and failure -1 for both commands, the convention of OpenSSL's file BIOs;
      // other BIOs answer a reset with 1.
      return file->InError() ? -1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* FileBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(kFileBioType, "ri_file");
    if (m != nullptr) {
      BIO_meth_set_gets(m, FileBioGets);
      BIO_meth_set_read(m, FileBioRead);
      BIO_meth_set_ctrl(m, FileBioCtrl);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

std::shared_ptr<BIO> CreateRiFileBio(ri_file& file) {
  std::shared_ptr<BIO> holder = CreateBioHolder(FileBioMethod());
  if (holder) {
    // Each callback gets the file back through this bare pointer, which holds no ownership.
    BIO_set_data(holder.get(), &file);
    BIO_set_init(holder.get(), 1);
  }
  return holder;
}

BIO* CreateSocketBio(StreamSocket* socket) {
  const BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, socket);
  BIO_set_init(bio, 1);
  // Marks the BIO as "no close", in keeping with a socket it does not own; BIO_CTRL_GET_CLOSE
  // reports this value.
  BIO_set_shutdown(bio, 0);
  return bio;
}

X509* DecodeX509(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) return nullptr;
  // d2i_X509 advances the pointer it is given, so it gets a local copy. The caller owns the
  // certificate returned and frees it with X509_free.
  const unsigned char* p = bytes;
  return d2i_X509(nullptr, &p, static_cast<long>(length));
}

EVP_PKEY* DecodePrivateKey(const uint8_t* bytes, size_t length) {
  // The first 8 bytes are the key type, so at least 9 are needed for any DER to follow. This test
  // comes first: a shorter input gives null even if its key type would have made KeyType2EVP
  // throw.
  if (bytes == nullptr || length <= 8 || length - 8 > static_cast<size_t>(LONG_MAX)) return nullptr;
  const uint64_t key_type = Common::LoadLe64(bytes);  // length is above 8
  int evp_type = KeyType2EVP(key_type);
  const unsigned char* p = bytes + 8;
  return d2i_PrivateKey(evp_type, nullptr, &p, static_cast<long>(length - 8));
}

int KeyType2EVP(uint64_t key_type) {
  switch (key_type) {
    case kKeyTypeRsa:
    case kKeyTypeRsa2:
      return EVP_PKEY_RSA;
    case kKeyTypeDsa:
    case kKeyTypeDsa2:
      return EVP_PKEY_DSA;
    case kKeyTypeDh:
      return EVP_PKEY_DH;
    case kKeyTypeEc:
      return EVP_PKEY_EC;
    default:
      throw Common::Error(kErrTlsKeyType, OV_PLACE("KeyType2EVP"));
  }
}

// Not an exact inverse of KeyType2EVP, which maps two program types each to RSA and DSA. Type 2
// becomes EVP_PKEY_RSA and comes back as 1, and type 4 comes back as 3.
uint64_t EVP2KeyType(int evp_type) {
  switch (evp_type) {
    case EVP_PKEY_RSA:
      return kKeyTypeRsa;
    case EVP_PKEY_DSA:
      return kKeyTypeDsa;
    case EVP_PKEY_DH:
      return kKeyTypeDh;
    case EVP_PKEY_EC:
      return kKeyTypeEc;
    default:
      throw Common::Error(kErrTlsKeyType, OV_PLACE("EVP2KeyType"));
  }
}

void HexUpper(const uint8_t* bytes, size_t count, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    // The byte 0x3A gives '3' from its high four bits, then 'A' from its low four. A count of 0
    // writes just the closing zero byte.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * count] = 0;
}

int RefusePassPhrase(char* buffer, int size, int, void*) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  // A negative length tells OpenSSL that no pass phrase was obtained, whereas 0 could be taken for
  // an empty one.
  return -1;
}

}  // namespace Network
