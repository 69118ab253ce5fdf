// One hasher class per algorithm, made from a template over the digest
// engine: OpenSSL's EVP digests, and the program's own SHA-0.
#include "file/stream_hasher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "file/sha0.h"

namespace Crypto {

// Computes message digests over data that arrives in pieces. CreateHasher finds the algorithm in a
// table and calls its factory, which builds an AbstractHasher around a digest engine and starts
// it. Written bytes go straight to the engine; the first Finish closes the engine and stores the
// digest in the hasher, from which later calls and clones of a finished hasher are served. The
// engines have no common base class: the template relies on both offering Init, CopyFrom, Update
// and Final, and one of the first two must succeed before the others are used.
StreamHasher::~StreamHasher() = default;

namespace {

// An OpenSSL EVP digest chosen by `Md`.
template <const EVP_MD* (*Md)()>
class EvpEngine {
 public:
  EvpEngine() = default;
  EvpEngine(const EvpEngine&) = delete;
  EvpEngine& operator=(const EvpEngine&) = delete;
  // A null context is accepted, as in the clone of a finished hasher, whose engine is never
  // started.
  ~EvpEngine() { EVP_MD_CTX_free(ctx_); }
  bool Init() {
    ctx_ = EVP_MD_CTX_new();
    return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, Md(), nullptr) == 1;
  }
  // Takes over the state of `other`, which may be part way through.
  bool CopyFrom(const EvpEngine& other) {
    // Meant for a fresh engine, like Init: ctx_ is overwritten without freeing an earlier context.
    ctx_ = EVP_MD_CTX_new();
    return ctx_ != nullptr && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1;
  }
  void Update(const void* data, size_t length) { EVP_DigestUpdate(ctx_, data, length); }
  void Final(unsigned char* out) { EVP_DigestFinal_ex(ctx_, out, nullptr); }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

class Sha0Engine {
 public:
  bool Init() {
    sha_.Init();
    return true;
  }
  void Update(const void* data, size_t length) { sha_.Update(data, length); }
  void Final(unsigned char* out) { sha_.Final(out); }
  bool CopyFrom(const Sha0Engine& other) {
    // Plain assignment copies the whole state, since Sha0 holds only numbers and arrays.
    sha_ = other.sha_;
    return true;
  }

 private:
  Sha0 sha_;
};

template <class Engine, class Digest>
class AbstractHasher final : public StreamHasher {
 public:
  bool Init() {
    active_ = true;
    error = Common::NoError();
    return engine_.Init();
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    if (!active_) return;
    if (size > 0) engine_.Update(data, size);
    count = size;
  }
  // A hasher gives one digest: a later Finish answers the same bytes again.
  void Finish(std::vector<unsigned char>& digest) override {
    if (active_) {
      // The flag limits Final to one call per engine; afterwards result_ is the only source of the
      // digest.
      active_ = false;
      engine_.Final(result_);
    }
    digest.assign(result_, result_ + Digest::kLength);
  }
  void GetDigest(Hash::Digest& digest) override {
    digest.algorithm = Digest::kAlgorithm;
    Finish(digest.bytes);
  }
  std::unique_ptr<StreamHasher> Clone() const override {
    std::unique_ptr<AbstractHasher> copy(new (std::nothrow) AbstractHasher);
    if (!copy) return nullptr;
    copy->active_ = active_;
    copy->error = error;
    std::copy(std::begin(result_), std::end(result_), copy->result_);
    // A finished hasher needs no engine state: its digest is kept.
    if (active_ && !copy->engine_.CopyFrom(engine_)) return nullptr;
    return copy;
  }

 private:
  Engine engine_;
  bool active_ = false;
  unsigned char result_[Digest::kLength] = {};
};

template <class Engine, unsigned Bits, HashAlgorithm Algorithm>
std::unique_ptr<StreamHasher> Make() {
  using Hasher = AbstractHasher<Engine, Hash::AbstractDigest<Bits, Algorithm>>;
  std::unique_ptr<Hasher> hasher(new (std::nothrow) Hasher);
  if (!hasher || !hasher->Init()) return nullptr;
  return hasher;
}

struct Maker {
  HashAlgorithm algorithm;
  std::unique_ptr<StreamHasher> (*make)();
};

// Bits must match the engine's output size, because Final gets no length and fills result_
// directly: 160 / 8 gives the 20 bytes of SHA-1.
constexpr Maker kMakers[] = {
    {kHashMD5, Make<EvpEngine<EVP_md5>, 128, kHashMD5>},
    {kHashSHA, Make<Sha0Engine, 160, kHashSHA>},
    {kHashSHA1, Make<EvpEngine<EVP_sha1>, 160, kHashSHA1>},
    {kHashSHA224, Make<EvpEngine<EVP_sha224>, 224, kHashSHA224>},
    {kHashSHA256, Make<EvpEngine<EVP_sha256>, 256, kHashSHA256>},
    {kHashSHA384, Make<EvpEngine<EVP_sha384>, 384, kHashSHA384>},
    {kHashSHA512, Make<EvpEngine<EVP_sha512>, 512, kHashSHA512>},
};

}  // namespace

std::unique_ptr<StreamHasher> CreateHasher(HashAlgorithm algorithm) {
  for (const Maker& m : kMakers)
    if (m.algorithm == algorithm) return m.make();
  return nullptr;
}

}  // namespace Crypto
