// The start-up registration of every file-system processor of this build.
#pragma once

namespace resizer {

// Fills the creator table, one entry per type code, in a fixed order. It runs
// as a start-up initialiser of every program that links fs_processors; a
// second call stores the same creators again.
void RegisterAllFSProcessors();

}  // namespace resizer
