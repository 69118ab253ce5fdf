// The creator table: the function that makes each type's processor, indexed
// by type code, with a cheap signature probe per entry.
//
// The table is filled once by the start-up registration (fs/registry, above
// every processor's library) and only read afterwards. Detection runs every candidate's probe over
// one window read from the start of the volume before it creates any processor, so a volume costs
// one read plus the superblock reads of the types whose signature is there; a probe may answer
// "maybe" but never "no" for a volume its processor accepts.
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_order.h"
#include "fs/framework/fs_processor.h"

namespace resizer {

using FSProcessorCreator = FSProcessor* (*)();
// True when the volume whose first bytes are `window` may hold the type.
using SignatureProbe = bool (*)(Common::ByteSpan window, int32_t sectorSize);

// Bytes from the volume's start that the probes may look at.
inline constexpr uint32_t kProbeWindowBytes = 128 * 1024;

struct CreatorEntry {
  FSProcessorCreator create = nullptr;
  SignatureProbe probe = nullptr;  // null: no cheap test, always tried
};

// Stores the creator (and probe) of `type`; start-up registration only.
void SetCreator(int32_t type, FSProcessorCreator create, SignatureProbe probe);
const CreatorEntry* FindCreator(int32_t type);

// A new processor of `type`; InvalidFileSystem for a type without creator.
FSProcessor* DoCreateFSProcessor(int32_t type);
// Creates, places and reads the superblock of a processor of `type` for the
// source volume; an ErrorInSuperblock is stamped with the processor's type.
std::unique_ptr<FSProcessor> InitSourceFSProcessor(const PartitionInformation& source,
                                                   int32_t type);

// Registers the raw volume processor at type 0.
void RegisterNoFSProcessor();

}  // namespace resizer
