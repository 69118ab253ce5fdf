// Request execution and detection.
#include "fs/framework/request.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/unsupported_fs_processor.h"

namespace resizer {

namespace {

using ProcessorPtr = std::unique_ptr<FSProcessor>;

// The first bytes of the source, read once for the signature probes; none
// when they cannot be read (every candidate is then tried in full).
std::optional<RawBuffer> ReadProbeWindow(const PartitionInformation& source, uint64_t* bytes,
                                         int32_t* sectorSize) {
  if (source.disk == nullptr || source.size == 0) return std::nullopt;
  const int32_t ss = source.sectorSize != 0 ? source.sectorSize : source.disk->GetSectorSize();
  if (ss <= 0) return std::nullopt;
  const uint64_t diskSize = source.disk->GetSize();
  if (diskSize != 0 && (source.start > diskSize || source.size > diskSize - source.start))
    return std::nullopt;  // the placement check reports it
  const uint64_t sectors =
      std::min<uint64_t>(source.size, (kProbeWindowBytes + static_cast<uint64_t>(ss) - 1) / ss);
  RawBuffer window;
  window.Allocate(sectors * static_cast<uint64_t>(ss), static_cast<uint64_t>(ss));
  if (source.disk->IoOp(Fdisk::SimpleDisk::kRead, source.start, window.Data(), sectors))
    return std::nullopt;
  *bytes = sectors * static_cast<uint64_t>(ss);
  *sectorSize = ss;
  return window;
}

ProcessorPtr Detect(ExecuteRequest& r) {
  const PartitionInformation& source = *r.source;
  const int32_t hint = source.type;
  std::vector<int32_t> candidates;
  for (int32_t t = 1; t < kFsTypeCount; ++t) {
    if ((source.allowedTypes >> t & 1) && t != hint && FindCreator(t) != nullptr)
      candidates.push_back(t);
  }
  if (candidates.empty()) return InitSourceFSProcessor(source, hint);
  if (hint != 0) candidates.insert(candidates.begin(), hint);

  uint64_t windowBytes = 0;
  int32_t windowSectorSize = 0;
  std::optional<RawBuffer> window = ReadProbeWindow(source, &windowBytes, &windowSectorSize);
  // A superblock that names its file system but fails its checks ends
  // detection with its error, unless a later candidate claims the volume:
  // a few bytes of one format can occur by chance in another's volume.
  std::optional<ErrorInSuperblock> damaged;
  auto end = [&](const ErrorInSuperblock& e) {
    if ((r.flags & kSaveSourceInfo) && r.output != nullptr) r.output->type = e.type;
    throw e;
  };
  for (int32_t type : candidates) {
    const CreatorEntry* entry = FindCreator(type);
    if (window && entry && entry->probe &&
        !entry->probe(Common::Bytes(window->Data(), windowBytes), windowSectorSize))
      continue;
    try {
      return InitSourceFSProcessor(source, type);
    } catch (const InvalidFileSystem&) {
      continue;
    } catch (const ErrorInSuperblock& e) {
      if (e.Code() != kErrInvalidFileSystem) end(e);
      if (!damaged) damaged = e;
    }
  }
  if (damaged) end(*damaged);
  if (hint != 0) throw InvalidFileSystem(OV_PLACE("Detect"));
  return InitSourceFSProcessor(source, kFsNone);
}

bool SameType(const PartitionInformation& description, FSProcessor& processor) {
  return description.checked && description.type == processor.GetType();
}

// Whether the request hands its source a file filter (one of no bits keeps
// everything and is not set).
bool Filtered(const ExecuteRequest& r) {
  return (r.flags & kApplyFileFilter) && r.filterBitmap != nullptr && r.filterBitmap->Count() >= 1;
}

// Whether the request writes to its source's volume or copies it.
bool WritesOrCopiesSource(const ExecuteRequest& r) {
  const bool copies = (r.flags & kCreateDestination) && (r.flags & kCopyToDestination);
  return copies || (r.flags & (kSetLabel | kFixSourceAfterRestore)) != 0;
}

// The whole check of the file system a description names, on a processor
// of its own: for a volume copied as raw sectors, or loaded from a
// description no whole check vouches for. A description of no file system,
// and a volume whose file system this system only recognises or cannot read
// (an unsupported version), has nothing to check: raw sectors keep it as it
// is.
void CheckDescribedVolume(const PartitionInformation& info) {
  if (info.type == kFsNone || info.checked) return;
  std::unique_ptr<FSProcessor> processor;
  try {
    processor = InitSourceFSProcessor(info, info.type);
  } catch (const ErrorInSuperblock& e) {
    if (e.Code() == kErrUnsupportedFSVersion) return;
    throw;
  }
  if (dynamic_cast<UnsupportedFSProcessor*>(processor.get()) != nullptr) return;
  processor->ReadControlStructures(0, nullptr);
}

// Every request that writes to a volume passes the same whole check a check
// request runs, before its first write and before its filter is set, at
// this one place: a copy (which reads no more of the source than its used
// blocks, or onto itself at the same place nothing at all), a label or the
// dirty flag written onto the source, and the fix-up after a restore
// without a filter. A label written onto a damaged volume, or a copy that
// carries its damage, would be reported as success. A detected source is
// checked by its own processor unless the request already checked it whole;
// a filtered one by a processor of its own (what the source reads once its
// filter is set must start from an unread volume); a loaded or raw one
// through its description.
void CheckBeforeWrite(const ExecuteRequest& r, FSProcessor& source) {
  const PartitionInformation& info = *r.source;
  const bool detected = (r.flags & kDetectSource) && source.GetType() != kFsNone;
  if (!detected) {
    CheckDescribedVolume(info);
    return;
  }
  if (dynamic_cast<UnsupportedFSProcessor*>(&source) != nullptr) return;
  if (Filtered(r)) {
    ProcessorPtr own = InitSourceFSProcessor(info, source.GetType());
    own->ReadControlStructures(0, SameType(info, *own) ? &info : nullptr);
    return;
  }
  const bool checkedWhole = (r.flags & kReadSourceStructures) && (r.flags & kCheckMode) == 0;
  if (checkedWhole) return;
  source.ReadControlStructures(0, SameType(info, source) ? &info : nullptr);
}

// What the fix-up after a filtered restore passes before its first write:
// the check of what the kept files need, through the filter, on a
// processor of its own (the source reads from an unread volume once its
// filter is set). A restore's fix-up loaded from the description its
// backup's check saved is vouched for by that check, as a loaded copy is:
// the restore wrote only what the check read, and the fix-up rewrites the
// rest (the backup boot sector, maps and counts).
void CheckKeptFiles(const ExecuteRequest& r, FSProcessor& source) {
  const PartitionInformation& info = *r.source;
  if (info.checked || source.GetType() == kFsNone ||
      dynamic_cast<UnsupportedFSProcessor*>(&source) != nullptr)
    return;
  ProcessorPtr own = InitSourceFSProcessor(info, source.GetType());
  own->SetFileFilterBitmap(r.filterBitmap);
  own->ReadControlStructures(0, SameType(info, *own) ? &info : nullptr);
}

// Sets the request's filter on its source. A filtered processor reads and
// checks only what the kept files need (ext counts no links and reads no
// inode bitmap then), so a request that writes or copies passes its whole
// check first, without the filter. The fix-up after a filtered restore is
// the exception: the files the backup left out were never restored, so no
// whole check of the volume can pass; it checks what the kept files need
// and rewrites the counts and maps they leave.
void ApplyFilter(ExecuteRequest& r, FSProcessor& source) {
  if (!Filtered(r)) return;
  if (r.flags & kFixSourceAfterRestore)
    CheckKeptFiles(r, source);
  else if (WritesOrCopiesSource(r))
    CheckBeforeWrite(r, source);
  source.SetFileFilterBitmap(r.filterBitmap);
}

ProcessorPtr DetectSource(ExecuteRequest& r) {
  PartitionInformation& info = *r.source;
  ProcessorPtr source;
  if ((r.flags & kCreateDestination) && r.target != nullptr &&
      r.target->destinationType == kFsNone) {
    source = InitSourceFSProcessor(info, kFsNone);
    source->LoadInformation(&info);
  } else {
    source = Detect(r);
  }
  ApplyFilter(r, *source);
  const bool same = SameType(info, *source);
  if (r.flags & kSaveSourceInfo) {
    if (same)
      *r.output = info;
    else
      source->SaveInformation(r.output);
  }
  if (r.flags & kGetUsedBitmap) source->SetExcludePagefiles(r.excludePagefiles);
  if ((r.flags & 0x1) || (r.flags & kReadSourceStructures)) {
    if ((r.flags & kReadSourceStructures) && (r.flags & kUseSnapshot))
      source->ReadControlStructuresSnapshot();
    else
      source->ReadControlStructures(static_cast<int32_t>(r.flags & kCheckMode),
                                    same ? &info : nullptr);
    if (r.flags & kSaveSourceInfo) {
      source->SaveInformation(r.output);
      if (r.flags & kReadSourceStructures) r.output->checked = true;
    }
  }
  return source;
}

ProcessorPtr LoadSource(ExecuteRequest& r) {
  PartitionInformation& info = *r.source;
  ProcessorPtr source;
  if (r.target != nullptr && r.target->destinationType == kFsNone) {
    source.reset(DoCreateFSProcessor(kFsNone));
  } else {
    if (info.error) throw ResizeImpossible(OV_PLACE("LoadSource"));
    source.reset(DoCreateFSProcessor(info.type));
  }
  if (info.size == 0) throw InvalidPartitionSize(OV_PLACE("LoadSource"));
  source->SetPlacement(info.disk, info.sectorSize, info.start, info.size, info.cancelFlag,
                       info.trackedSector);
  source->LoadInformation(&info);
  // A restore's fix-up runs on a processor loaded from the saved
  // description; without the filter it would keep every file the backup
  // left out.
  ApplyFilter(r, *source);
  return source;
}

bool Overlap(uint64_t aStart, uint64_t aSize, uint64_t bStart, uint64_t bSize) {
  return aStart < bStart + bSize && bStart < aStart + aSize;
}

void RunSourceOperations(ExecuteRequest& r, FSProcessor& source) {
  if ((r.flags & kMakeReplayDisk) && r.replayDisk != nullptr)
    *r.replayDisk = source.CreateJournalReplayDisk();
  if (r.flags & kIncrementalHash) source.hashMode = r.hashMode;
  if (r.flags & kListFiles)
    source.TraverseDirectoryTree(r.listingSink, r.listingTag, (r.flags & kIncrementalHash) != 0);
  if (r.flags & kIncrementalHash) {
    source.GetIncrementalHash(r.hashArgs[0], r.hashArgs[1], r.hashArgs[2]);
    source.GetFSBitmaps(r.fsBitmapsArgs[0], r.fsBitmapsArgs[1]);
    if (r.flags & kListFiles) source.GetFilterBitmap(r.filterBitmap);
    if (r.output != nullptr) source.SaveInformation(r.output);
  }
  if (r.flags & kGetUsedBitmap) {
    Bitmap scratch;
    Bitmap* bitmap = r.bitmap != nullptr ? r.bitmap : &scratch;
    if (r.flags & kUseSnapshot)
      source.GetBitmapSnapshot(bitmap);
    else
      source.GetBitmap(bitmap);
    NumberArray scratchMap;
    source.GetMetadata(r.metadata != nullptr ? r.metadata : &scratchMap);
  }
  if (r.flags & kSetLabel) {
    const uint64_t before = source.attemptedWrites;
    try {
      source.SetVolumeLabel(r.target);
    } catch (...) {
      if (r.sourceModified != nullptr && source.attemptedWrites != before) *r.sourceModified = true;
      throw;
    }
    PartitionInformation scratch;
    source.SaveInformation(&scratch);
    if (r.output != nullptr)
      std::copy(std::begin(scratch.label), std::end(scratch.label), r.output->label);
  }
}

// The smallest volume a copy of `source` can be, in bytes, as the
// destination's processor plans it when asked for its minimal size (0 when
// it cannot tell). The plan is made on a destination placed on no disk, so
// nothing is written.
uint64_t SmallestCopy(const ExecuteRequest& r, FSProcessor* source) {
  try {
    ProcessorPtr probe(DoCreateFSProcessor(r.target->destinationType));
    const PartitionInformation& out = *r.output;
    const uint64_t sourceBytes =
        std::max(source->partitionSize, source->size) * static_cast<uint64_t>(source->sectorSize);
    const uint64_t ss = static_cast<uint64_t>(out.sectorSize);
    probe->SetPlacement(nullptr, out.sectorSize, 0, std::max(out.size, sourceBytes / ss), nullptr,
                        0);
    TargetParameters target = *r.target;
    target.minimalSize = 1;
    target.progressCallback = nullptr;
    target.progressCounter = nullptr;
    probe->CalculateParameters(&target, source);
    PartitionInformation planned;
    probe->SaveInformation(&planned);
    return planned.fsSize * static_cast<uint64_t>(planned.sectorSize);
  } catch (...) {
    return 0;
  }
}

// The smallest new volume the destination's processor formats as asked, in
// bytes, found by planning the format (on no disk, so nothing is written)
// at sizes between the refused destination's and kFormatProbeBytes, halving
// the range each time; 0 when a volume of kFormatProbeBytes is refused too.
// (A minimal plan, as for a copy, would not do: some processors size a new
// volume's structures by the room they are given.)
constexpr uint64_t kFormatProbeBytes = uint64_t{1} << 30;
uint64_t SmallestFormat(const ExecuteRequest& r) {
  const PartitionInformation& out = *r.output;
  const uint64_t ss = static_cast<uint64_t>(out.sectorSize);
  auto plans = [&](uint64_t sectors) {
    try {
      ProcessorPtr probe(DoCreateFSProcessor(r.target->destinationType));
      probe->SetPlacement(nullptr, out.sectorSize, 0, sectors, nullptr, 0);
      TargetParameters target = *r.target;
      target.progressCallback = nullptr;
      target.progressCounter = nullptr;
      probe->CalculateParameters(&target, nullptr);
      return true;
    } catch (...) {
      return false;
    }
  };
  if (ss == 0) return 0;
  uint64_t refused = out.size, planned = kFormatProbeBytes / ss;
  if (planned <= refused || !plans(planned)) return 0;
  while (planned - refused > 1) {
    const uint64_t middle = refused + (planned - refused) / 2;
    (plans(middle) ? planned : refused) = middle;
  }
  return planned * ss;
}

// A refusal to copy or format into a destination smaller than the volume
// needs keeps its code and first sentence, and says how much room is
// needed; any other refusal is rethrown as it is. Called only from the
// refusal's handler.
[[noreturn]] void ThrowTooSmall(const Common::Error& refusal, const ExecuteRequest& r,
                                FSProcessor* source, uint64_t destinationBytes) {
  const uint64_t needed = r.target->minimalSize ? 0
                          : source != nullptr   ? SmallestCopy(r, source)
                                                : SmallestFormat(r);
  if (needed <= destinationBytes) throw;  // called while `refusal` is handled
  const std::string detail = " The volume needs at least " + std::to_string(needed) + " bytes (" +
                             std::to_string((needed + (1 << 20) - 1) >> 20) +
                             " MiB); the destination has " + std::to_string(destinationBytes) +
                             " bytes.";
  // A longer refusal's further sentences gave the plan's own shortfall,
  // which the size the volume needs says better.
  WString text = refusal.Text();
  const size_t sentence = text.find(u". ");
  if (sentence != WString::npos) text.resize(sentence + 1);
  text += WString(detail.begin(), detail.end());
  Common::Error detailed(refusal.Code(), text.c_str(), refusal.Record()->Place());
  throw detailed;
}

// Makes what a request wrote to `disk` durable before it reports success,
// as the native tools do before they exit.
void Flush(Fdisk::SimpleDisk* disk) {
  Common::Error result = disk->Flush();
  if (!result) return;
  Common::Error error = WriteError(OV_PLACE("Execute"));
  error.SetCause(result);
  throw error;
}

// A smallest volume written into an image file ends the file too, so that
// the file holds the volume as it stands: a checker given the file looks
// for what a volume keeps at its end (NTFS its boot sector's copy) at the
// file's end. Only a destination that reaches the end of its disk is cut,
// so nothing after it is lost; a device keeps its size, and the
// description tells the volume's size apart from the placement's.
void EndDiskWithVolume(const ExecuteRequest& r, FSProcessor& destination) {
  Fdisk::SimpleDisk* disk = destination.disk;
  if (!r.target->minimalSize || disk == nullptr || destination.attemptedWrites == 0 ||
      destination.size >= destination.partitionSize)
    return;
  const uint64_t ss = static_cast<uint64_t>(destination.sectorSize);
  const uint64_t diskSs = static_cast<uint64_t>(disk->GetSectorSize());
  const uint64_t volumeEnd = (destination.start + destination.size) * ss;
  if (diskSs == 0 || volumeEnd % diskSs != 0 ||
      (destination.start + destination.partitionSize) * ss != disk->GetSize() * diskSs)
    return;
  Common::Error result = disk->Truncate(volumeEnd / diskSs);
  if (!result) {
    destination.partitionSize = destination.size;
    return;
  }
  if (result.Code() == kFileNotSupported) return;
  Common::Error error = WriteError(OV_PLACE("Execute"));
  error.SetCause(result);
  throw error;
}

void CreateDestination(ExecuteRequest& r, FSProcessor* source) {
  ProcessorPtr destination(DoCreateFSProcessor(r.target->destinationType));
  PartitionInformation& out = *r.output;
  const bool placed = (r.flags & (kFormatDestination | kCopyToDestination)) != 0;
  if (placed) {
    if (out.disk == nullptr)
      ThrowInternal("Internal error: destination drive not specified", OV_PLACE("Execute"));
    const bool* cancel =
        (r.flags & kCopyToDestination) && source != nullptr ? source->cancelFlag : out.cancelFlag;
    destination->SetPlacement(out.disk, out.sectorSize, out.start, out.size, cancel, 0);
  } else {
    destination->SetPlacement(nullptr, out.sectorSize, 0, out.size, nullptr, 0);
  }
  destination->progress.first = r.progressFirst;
  destination->progress.last = r.progressLast;
  destination->progress.callback = r.target->progressCallback;
  destination->progress.counter = r.target->progressCounter;
  destination->progress.threshold = ~uint64_t{0};
  destination->progress.current = 0;
  const uint64_t destinationBytes = out.size * static_cast<uint64_t>(out.sectorSize);
  try {
    destination->CalculateParameters(r.target, source);
  } catch (const FormatImpossible& e) {
    ThrowTooSmall(e, r, source, destinationBytes);
  } catch (const ResizeImpossible& e) {
    ThrowTooSmall(e, r, source, destinationBytes);
  }
  if (r.flags & kFormatDestination) destination->Format();
  if (r.flags & kCopyToDestination) {
    if (source == nullptr)
      ThrowInternal("Internal error: source drive not specified", OV_PLACE("Execute"));
    const bool sameDisk = Fdisk::SameDisk(source->disk, destination->disk);
    // Two views of one medium must agree on the sector: otherwise sector
    // numbers of the two ranges cannot be compared.
    if (sameDisk && source->sectorSize != destination->sectorSize)
      throw SectorSizeMismatch(OV_PLACE("Execute"));
    const bool overlapping =
        sameDisk && Overlap(source->start, source->size, destination->start, destination->size);
    // A half-done overlapping move destroys both ranges: once it starts, it
    // must run to its end.
    if (overlapping) {
      source->ResetCancelFlag();
      destination->ResetCancelFlag();
    }
    try {
      try {
        destination->Resize(source);
      } catch (const ResizeImpossible& e) {
        if (destination->attemptedWrites != 0) throw;
        ThrowTooSmall(e, r, source, destinationBytes);
      }
      EndDiskWithVolume(r, *destination);
      // Inside: a refused flush after an overlapping move still leaves the
      // source changed.
      Flush(destination->disk);
    } catch (...) {
      if (overlapping && r.sourceModified != nullptr && destination->attemptedWrites != 0)
        *r.sourceModified = true;
      throw;
    }
  }
  if (!(r.flags & kCopyToDestination) && destination->attemptedWrites != 0) {
    EndDiskWithVolume(r, *destination);
    Flush(destination->disk);
  }
  const bool checked = (r.flags & kLoadSource) ? r.source->checked : true;
  destination->SaveInformation(&out);
  out.checked = checked;
}

}  // namespace

void Execute(ExecuteRequest& r) {
  if ((r.flags & (kDetectSource | kFixSourceAfterRestore)) &&
      (r.source == nullptr || r.source->disk == nullptr))
    ThrowInternal("Internal error: source drive not specified", OV_PLACE("Execute"));
  ProcessorPtr source;
  if (r.flags & kDetectSource) {
    source = DetectSource(r);
  } else if (r.flags & kLoadSource) {
    if (r.source == nullptr)
      ThrowInternal("Internal error: source drive not specified", OV_PLACE("Execute"));
    source = LoadSource(r);
  }
  const uint32_t needSource = kMakeReplayDisk | kIncrementalHash | kListFiles | kGetUsedBitmap |
                              kSetLabel | kCopyToDestination | kFixSourceAfterRestore;
  if (!source && (r.flags & needSource))
    ThrowInternal("Internal error: source drive not specified", OV_PLACE("Execute"));
  if ((r.flags & (kSetLabel | kCreateDestination | kFixSourceAfterRestore)) && r.target == nullptr)
    ThrowInternal("Internal error: target parameters not specified", OV_PLACE("Execute"));
  if ((r.flags & (kCreateDestination | kSaveSourceInfo)) && r.output == nullptr)
    ThrowInternal("Internal error: output description not specified", OV_PLACE("Execute"));
  // A filtered request was checked when its filter was set.
  if (source && WritesOrCopiesSource(r) && !Filtered(r)) CheckBeforeWrite(r, *source);
  // A request to mark the volume for a check is refused whole, before
  // anything is written, where the file system keeps no such flag.
  if (source && (r.flags & kSetLabel) && r.target->markDirty != 0 && !source->KeepsDirtyFlag())
    ThrowInternal("Internal error: dirty flag not supported", OV_PLACE("Execute"));
  if (source) RunSourceOperations(r, *source);
  if (r.flags & kCreateDestination) CreateDestination(r, source.get());
  if (r.flags & kFixSourceAfterRestore) source->FixAfterRestore(r.target);
  if (source && source->attemptedWrites != 0) {
    try {
      Flush(source->disk);
    } catch (...) {
      if (r.sourceModified != nullptr) *r.sourceModified = true;
      throw;
    }
  }
}

Common::Error RunRequest(ExecuteRequest& request) {
  NewHandlerGuard guard;
  try {
    Execute(request);
    return Common::NoError();
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error RunRequest(uint32_t flags, TargetParameters* target, PartitionInformation* source,
                         PartitionInformation* output, bool* sourceModified) {
  ExecuteRequest request;
  request.flags = flags;
  request.target = target;
  request.source = source;
  request.output = output;
  request.sourceModified = sourceModified;
  return RunRequest(request);
}

Common::Error ExecuteOnPartition(uint32_t flags, PartitionInformation& volume) {
  PartitionInformation output;
  output.disk = volume.disk;
  output.start = volume.start;
  output.size = volume.size;
  output.fsSize = volume.size;
  output.declaredSize = volume.size;
  output.cancelFlag = volume.cancelFlag;
  output.type = volume.type;  // a failed detection leaves the caller's hint
  output.sectorsPerBlock = 1;
  output.sectorSize = volume.disk != nullptr ? volume.disk->GetSectorSize() : volume.sectorSize;
  Common::Error error = RunRequest(flags, nullptr, &volume, &output, nullptr);
  if (IsCanceled(error)) return error;
  volume = output;
  if (error) {
    volume.allowedTypes = 0;
    volume.checked = false;
    volume.error = error;
  }
  return error;
}

Common::Error DetectFileSystem(PartitionInformation& volume) {
  return ExecuteOnPartition(kDetectSource | kSaveSourceInfo, volume);
}

}  // namespace resizer
