// The SHA-256 of a range of a file's bytes, for tests that compare what a
// run left against what was there before (or against sha256sum's answer).
#pragma once

#include <cstdint>
#include <string>

namespace TestSupport {

// The lower-case hex SHA-256 of the `bytes` bytes at `offset` of `path`, or
// of fewer where the file ends first (as `dd count_bytes | sha256sum`
// gives); the digest of no bytes when `path` cannot be opened. The holes of
// a sparse file are hashed as the zeros they read as, without reading them:
// the damage tables hash volumes of a few hundred MiB that hold a few MiB
// of data, several times per row.
std::string Sha256OfRange(const std::string& path, uint64_t offset, uint64_t bytes);

}  // namespace TestSupport
