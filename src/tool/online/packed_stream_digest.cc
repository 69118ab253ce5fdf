/*
 * Checks a packed stream's SHA-512 in two stages that share one hasher and the count of bytes fed
 * to it. Reads through the watched image arrive in Feed, which takes only those that continue the
 * hashed prefix; Finish then reads on from there to the stored digest and compares. HashedUpTo
 * clones the running state, so it is of use before Finish, which moves the count on and closes the
 * hasher.
 */
#include "tool/online/packed_stream_digest.h"

#include <cstring>
#include <vector>

#include "file/file_delegate.h"
#include "file/file_error.h"
#include "file/guarded_delegate.h"
#include "tool/online/read_watcher.h"

namespace Backup::Online {
namespace {

constexpr int64_t kDigestSize = 64;
constexpr int64_t kTailSize = 84;
constexpr uint64_t kPiece = 0x80000;

Common::Error Corrupted(const char* what) {
  return Common::Error(kFileCorrupted, what, OV_PLACE("PackedStreamDigest"));
}

// The archive's content behind one of its frames (the frame owns it).
ri_file* ContentOf(ri_file* frame) {
  // A frame that is no delegate of this kind gives null, which OpenAnyFrame turns into an error,
  // so its callers may dereference the result once they have checked that error.
  auto* delegate = dynamic_cast<FileManagement::FileObjDelegate<ri_file>*>(frame);
  return delegate == nullptr ? nullptr : delegate->GetObject();
}

// The metadata frame of the archive directory; its content is the archive's.
std::unique_ptr<ri_file> OpenAnyFrame(ri_dir& archive, Common::Error& error) {
  std::unique_ptr<ri_file> frame(archive.OpenI(u"OV_parameters", false));
  error = archive.TakeError();
  if (!error && ContentOf(frame.get()) == nullptr)
    error = MakeFileError(kFileNotSupported, OV_PLACE("OpenAnyFrame"));
  return frame;
}

}  // namespace

PackedStreamDigest::PackedStreamDigest() : hasher_(Crypto::CreateHasher(Crypto::kHashSHA512)) {}
PackedStreamDigest::~PackedStreamDigest() = default;

std::unique_ptr<ri_file> PackedStreamDigest::WatchImage(std::shared_ptr<ri_file> image) {
  return WatchReads(std::move(image), [this](int64_t position, const void* data, uint64_t size) {
    Feed(position, data, size);
  });
}

// With 4096 bytes hashed, a read at 4096 is taken, while reads at 0 or 8192 are skipped; one at
// 2048 is dropped whole even if it runs past 4096.
void PackedStreamDigest::Feed(int64_t position, const void* data, uint64_t size) {
  // Only reads that continue the hashed bytes count; a read elsewhere (a
  // seek, a second sweep) leaves the rest to Finish.
  if (position != hashed_ || size == 0 || hasher_ == nullptr) return;
  uint64_t taken = 0;
  hasher_->Write(data, size, taken);
  hashed_ += static_cast<int64_t>(size);
}

std::unique_ptr<Crypto::StreamHasher> PackedStreamDigest::HashedUpTo(int64_t size) const {
  if (hasher_ == nullptr || hashed_ != size) return nullptr;
  return hasher_->Clone();
}

Common::Error PackedStreamDigest::Finish(ri_file& content) {
  if (hasher_ == nullptr) return MakeFileError(kFileNotSupported, OV_PLACE("Finish"));
  const int64_t size = content.Size();
  if (Common::Error e = content.TakeError()) return e;
  if (size < kTailSize) return Corrupted("The backup archive is too short for its tail.");
  // A content of 1000 bytes has its digest at 936; if 700 bytes are hashed already, the loop below
  // reads the remaining 236.
  const int64_t end = size - kDigestSize;
  // Bytes once fed cannot be taken back out of the hasher, so a count beyond the digest's start
  // can no longer give a valid result.
  if (hashed_ > end) return Corrupted("The image reaches into the digest of the backup archive.");
  content.Seek(hashed_);
  if (Common::Error e = content.TakeError()) return e;
  std::vector<unsigned char> buffer(kPiece);
  while (hashed_ < end) {
    const uint64_t want = std::min<uint64_t>(kPiece, static_cast<uint64_t>(end - hashed_));
    Read(content, buffer.data(), want);
    if (Common::Error e = content.TakeError()) return e;
    uint64_t taken = 0;
    hasher_->Write(buffer.data(), want, taken);
    hashed_ += static_cast<int64_t>(want);
  }
  unsigned char stored[kDigestSize];
  // The seek and the loop leave the content positioned at the digest, so no further seek is
  // needed.
  Read(content, stored, sizeof stored);
  if (Common::Error e = content.TakeError()) return e;
  std::vector<unsigned char> computed;
  hasher_->Finish(computed);
  if (computed.size() != sizeof stored || std::memcmp(computed.data(), stored, sizeof stored) != 0)
    return Corrupted("The SHA-512 digest of the backup archive does not match its content.");
  return Common::Error();
}

Common::Error PackedStreamDigest::Finish(ri_dir& archive) {
  Common::Error e;
  std::unique_ptr<ri_file> frame = OpenAnyFrame(archive, e);
  if (e) return e;
  // The frame owns the content and has to stay alive until Finish returns.
  return Finish(*ContentOf(frame.get()));
}

std::string PackedStreamDigest::StoredDigest(ri_dir& archive) {
  Common::Error e;
  std::unique_ptr<ri_file> frame = OpenAnyFrame(archive, e);
  if (e) throw e;
  ri_file& content = *ContentOf(frame.get());
  const int64_t size = content.Size();
  // A failed Size skips this check, so that the content's own error is thrown further down instead
  // of a misleading "too short".
  if (!content.InError() && size < kTailSize)
    throw Corrupted("The backup archive is too short for its tail.");
  content.Seek(size - kDigestSize);
  unsigned char stored[kDigestSize];
  Read(content, stored, sizeof stored);
  if (Common::Error failure = content.TakeError()) throw failure;
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char b : stored) {
    // The high half comes first: 0xA7 becomes "a7".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

}  // namespace Backup::Online
