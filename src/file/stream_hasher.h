// Stream hashers: output files that feed every byte written to them into a
// message digest instead of storing it, and yield the digest at the end.
// The tool's hash-signed stream hashes what it writes with SHA-512.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "file/file.h"

namespace Crypto {

enum HashAlgorithm : uint32_t {
  kHashMD5 = 0,
  kHashSHA = 1,  // SHA-0
  kHashSHA1 = 2,
  kHashSHA224 = 3,
  kHashSHA256 = 4,
  kHashSHA384 = 5,
  kHashSHA512 = 6,
};

namespace Hash {

// The length and number of one algorithm.
template <unsigned Bits, HashAlgorithm Algorithm>
struct AbstractDigest {
  static constexpr unsigned kBits = Bits;
  static constexpr HashAlgorithm kAlgorithm = Algorithm;
  static constexpr size_t kLength = Bits / 8;
};

// A finished digest and the algorithm that made it.
struct Digest {
  HashAlgorithm algorithm = kHashMD5;
  std::vector<unsigned char> bytes;
};

}  // namespace Hash

class StreamHasher : public o_file {
 public:
  ~StreamHasher() override;
  // While active: hashes the data and sets `count` to `size`. After Finish
  // the data is dropped and `count` left as it was.
  void Write(const void* data, uint64_t size, uint64_t& count) override = 0;
  // Ends the data phase; `digest` becomes exactly the digest length and holds it.
  virtual void Finish(std::vector<unsigned char>& digest) = 0;
  // Finish into `digest`, which also receives the algorithm number.
  virtual void GetDigest(Hash::Digest& digest) = 0;
  // A hasher in this one's state (the bytes hashed so far, active or
  // finished), which goes on independently; null without memory.
  virtual std::unique_ptr<StreamHasher> Clone() const = 0;
};

// A new active hasher for `algorithm`; null for a number outside the table
// (or when the digest cannot be set up).
std::unique_ptr<StreamHasher> CreateHasher(HashAlgorithm algorithm);

}  // namespace Crypto
