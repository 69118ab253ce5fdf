// The glue between the program's own objects and OpenSSL: BIO methods over a
// stream socket and over a random-access input file, key-type mapping, DER
// decoding, upper-case hexadecimal text and the library's initialisation.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class ri_file;

namespace Network {

class StreamSocket;

// Program key types, stored as the first 64 bits of the KeyData byte form.
enum KeyType : uint64_t {
  kKeyTypeRsa = 1,
  kKeyTypeRsa2 = 2,  // read back as RSA
  kKeyTypeDsa = 3,
  kKeyTypeDsa2 = 4,  // read back as DSA
  kKeyTypeDh = 5,
  kKeyTypeEc = 6,
};

// OpenSSL's one-time set-up of the TLS library and its error texts.
void InitSslLibrary();

// A new BIO of `method` that its last owner frees; null when BIO_new fails.
std::shared_ptr<BIO> CreateBioHolder(const BIO_METHOD* method);

// A BIO that reads the file: lines (gets) for the PEM reader, and plain reads
// and position queries for OpenSSL's key decoders. The file is not owned and
// must outlive the BIO. Null when the BIO cannot be made.
std::shared_ptr<BIO> CreateRiFileBio(ri_file& file);

// A BIO that sends and receives through `socket` (not owned; the socket must
// outlive the BIO). Reads wait for all bytes asked for. Owned by the caller,
// who usually hands it to SSL_set_bio. Null when BIO_new fails.
BIO* CreateSocketBio(StreamSocket* socket);

// d2i_X509 over `length` bytes; null on failure or when length does not fit.
X509* DecodeX509(const uint8_t* bytes, size_t length);

// A private key from its KeyData byte form (64-bit little-endian key type,
// then the key's DER); null when the bytes do not decode. Throws 0x303FC (kErrTlsKeyType) for
// a key type outside the table.
EVP_PKEY* DecodePrivateKey(const uint8_t* bytes, size_t length);

// Program key type to OpenSSL's EVP type; throws 0x303FC (kErrTlsKeyType) outside the table.
int KeyType2EVP(uint64_t key_type);
// OpenSSL's EVP type to the program's key type; throws 0x303FC (kErrTlsKeyType) outside the table.
uint64_t EVP2KeyType(int evp_type);

// Two upper-case hexadecimal digits per byte, high nibble first, then a zero
// byte: `out` holds 2 * count + 1 bytes.
void HexUpper(const uint8_t* bytes, size_t count, char* out);

// A pass-phrase callback for OpenSSL's PEM readers that refuses every
// request, so that an encrypted key fails instead of prompting on the terminal.
int RefusePassPhrase(char* buffer, int size, int rwflag, void* user);

}  // namespace Network
