// A read-only file that forwards everything to another and tells a watcher
// what each successful read returned and at which position of the file. The
// upload uses it to hash what it reads while it copies, so the bytes it sends
// are hashed without being read twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "file/file.h"

namespace Backup::Online {

// Called with the file position a read started at and the bytes it returned.
using ReadWatcher = std::function<void(int64_t position, const void* data, uint64_t size)>;

// `inner` with its reads shown to `watcher`; the inner file's pending error
// moves into the result.
std::unique_ptr<ri_file> WatchReads(std::shared_ptr<ri_file> inner, ReadWatcher watcher);

}  // namespace Backup::Online
