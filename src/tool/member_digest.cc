/*
 * Computes a file's SHA-512 as hexadecimal text, if possible from bytes another reader is already
 * fetching. Watch passes on the reads and hashes those that continue the sequence, counting them
 * in hashed_. Finish, called once the reading is over, uses that hash if the count equals the
 * file's size; otherwise Of reads the file again with a hasher of its own.
 */
#include "tool/member_digest.h"

#include <vector>

#include "file/file_error.h"
#include "file/guarded_delegate.h"
#include "tool/online/read_watcher.h"

namespace Tool {
namespace {

constexpr uint64_t kPiece = 0x80000;

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    // High half first, always two digits: 0x0f gives "0f".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

using FileManagement::ThrowIfError;

}  // namespace

MemberDigest::MemberDigest() : hasher_(Crypto::CreateHasher(Crypto::kHashSHA512)) {
  if (hasher_ == nullptr) throw MakeFileError(kFileNotSupported, OV_PLACE("MemberDigest"));
}

std::unique_ptr<ri_file> MemberDigest::Watch(std::shared_ptr<ri_file> source) {
  return Backup::Online::WatchReads(std::move(source),
                                    [this](int64_t position, const void* data, uint64_t size) {
                                      // A read elsewhere (a seek, a second sweep) is left to
                                      // Finish.
                                      if (position != hashed_ || size == 0) return;
                                      uint64_t taken = 0;
                                      hasher_->Write(data, size, taken);
                                      hashed_ += static_cast<int64_t>(size);
                                    });
}

std::string MemberDigest::Finish(ri_file& source) {
  const int64_t size = source.Size();
  ThrowIfError(source);
  // A skipped stretch stops the count at its start: reads at 0 and 8192 of 4096 bytes each leave
  // hashed_ at 4096. An empty source matches at 0 and needs no read.
  if (hashed_ != size) return Of(source);
  std::vector<unsigned char> digest;
  hasher_->Finish(digest);
  return Hex(digest);
}

std::string MemberDigest::Finish(ri_file& source, std::unique_ptr<Crypto::StreamHasher> hashed) {
  if (hashed == nullptr) return Of(source);
  std::vector<unsigned char> digest;
  hashed->Finish(digest);
  return Hex(digest);
}

std::string MemberDigest::Of(ri_file& source) {
  // A fresh hasher, since hasher_ may already hold part of the file.
  std::unique_ptr<Crypto::StreamHasher> hasher = Crypto::CreateHasher(Crypto::kHashSHA512);
  if (hasher == nullptr) throw MakeFileError(kFileNotSupported, OV_PLACE("MemberDigest"));
  const int64_t size = source.Size();
  ThrowIfError(source);
  source.Seek(0);
  ThrowIfError(source);
  std::vector<unsigned char> buffer(kPiece);
  for (int64_t done = 0; done < size;) {
    // The last piece is cut to what remains: 0x90000 bytes are read as 0x80000 and then 0x10000.
    const uint64_t want = std::min<uint64_t>(kPiece, static_cast<uint64_t>(size - done));
    Read(source, buffer.data(), want);
    ThrowIfError(source);
    uint64_t taken = 0;
    hasher->Write(buffer.data(), want, taken);
    done += static_cast<int64_t>(want);
  }
  // Leaves the source at its start, so a caller can read it from there.
  source.Seek(0);
  ThrowIfError(source);
  std::vector<unsigned char> digest;
  hasher->Finish(digest);
  return Hex(digest);
}

}  // namespace Tool
