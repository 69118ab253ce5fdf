// The zip archive reader: finding and checking the central directory, the
// directory and iterator over it, and the member file that inflates.
#include "file/zipfile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/mutex.h"
#include "file/zip_format.h"

using ZipFormat::CentralRecord;

// What the directory, its copies, its iterators and every open member share.
struct zip_file_state {
  // All users move the same file position, so a seek and the read that depends on it must stay
  // together under `mutex`.
  std::unique_ptr<ri_file> archive;
  uint64_t bias = 0;  // bytes in front of the archive
  uint32_t members = 0;
  uint32_t directory_size = 0;
  // Set once, after every record has passed its checks, and not changed later. Iterators and
  // identifiers keep bare pointers into these bytes.
  std::unique_ptr<unsigned char[]> directory;  // the whole central directory; null when not read
  Mutex mutex;                                 // serialises every use of `archive` by members

  // True when `record` points at a record start inside the held directory.
  bool Holds(const unsigned char* record) const {
    // The end pointer itself is excluded, so a held record has at least one byte behind it.
    return directory != nullptr && record >= directory.get() &&
           record < directory.get() + directory_size;
  }
  // The held directory's bytes from `record` to its end; empty for a
  // pointer outside it.
  Common::ByteSpan From(const unsigned char* record) const {
    if (!Holds(record)) return {};
    return Common::ByteSpan(record, directory.get() + directory_size);
  }
};

namespace {

// The central record at `record`, which the opening checked to lie whole
// inside the directory; all zero should it not.
CentralRecord RecordAt(const zip_file_state& state, const unsigned char* record) {
  CentralRecord r{};
  ZipFormat::DecodeCentralRecord(state.From(record), r);
  return r;
}

// A file error of `code` whose cause is the error taken out of `file`.
Common::Error FileErrorWithCause(Common::ErrorCode code, file_object& file,
                                 const Common::ErrorPlace& place) {
  Common::Error e = MakeFileError(code, place);
  e.SetCause(file.TakeError());
  return e;
}

// Finds the end of central directory record from the end of the archive:
// 1 KiB windows overlapping by 4 bytes, at most 65,517 bytes back, the
// signature nearest to the end wins.
Common::Error SearchCentralDir(ri_file& archive, uint64_t& end_position) {
  int64_t size = archive.Size();
  if (archive.InError())
    return FileErrorWithCause(kFileReadError, archive, OV_PLACE("SearchCentralDir"));
  // The first of two size checks. It keeps `s - 19` below from wrapping round, as the arithmetic
  // is unsigned.
  if (size < 19) return MakeCorruptedError(OV_PLACE("SearchCentralDir"), "archive too short");
  const uint64_t s = static_cast<uint64_t>(size);
  // Distances are counted back from 18 bytes before the end, because an end record has 18 more
  // bytes after its 4-byte signature. For a 100-byte archive the limit is 81, so the search starts
  // at position 1.
  const uint64_t limit = std::min<uint64_t>(s - 19, 0xFFED);
  // An archive of 24 bytes or more passes. Then `back` is at least 5 in the loop, and `length - 4`
  // cannot wrap.
  if (limit <= 4) return MakeCorruptedError(OV_PLACE("SearchCentralDir"), "archive too short");

  unsigned char window[0x400];
  uint64_t back = 4;
  while (back < limit) {
    // The first pass gives 1,024 and reads from s - 1042 up to s - 18. The second gives 2,044 and
    // reads from s - 2062 up to s - 1038. The shared bytes let a signature that straddles the
    // border be seen whole.
    back = std::min<uint64_t>(back + 0x3FC, limit);
    const uint64_t position = s - 18 - back;
    const uint64_t length = std::min<uint64_t>(back, sizeof window);
    archive.Seek(static_cast<int64_t>(position));
    if (!archive.InError()) Read(archive, window, length);
    if (archive.InError())
      return FileErrorWithCause(kFileReadError, archive, OV_PLACE("SearchCentralDir"));
    // Runs from the last offset where four bytes fit down to 0: for a full window, 1,020 to 0. The
    // decrement inside the test lets an unsigned index reach 0 and still stop.
    for (uint64_t i = length - 4 + 1; i-- > 0;) {
      if (Common::LoadLe32(window + i) == ZipFormat::kEndSignature) {
        end_position = position + i;
        return Common::Error();
      }
    }
  }
  return MakeCorruptedError(OV_PLACE("SearchCentralDir"), "no end of central directory record");
}

// Reads and checks the end record and the central directory into `state`.
// Every record of the directory must carry its signature and lie whole
// inside the bytes read, one for each member the end record counts.
Common::Error ReadCentralDirectory(zip_file_state& state) {
  if (state.archive == nullptr) return MakeCorruptedError(OV_PLACE("zip_file_impl"), "no archive");
  ri_file& archive = *state.archive;
  uint64_t end_position = 0;
  Common::Error e = SearchCentralDir(archive, end_position);
  if (e) return e;

  unsigned char bytes[ZipFormat::kEndSize];
  archive.Seek(static_cast<int64_t>(end_position));
  if (!archive.InError()) Read(archive, bytes, sizeof bytes);
  if (archive.InError())
    return FileErrorWithCause(kFileReadError, archive, OV_PLACE("zip_file_impl"));
  ZipFormat::EndRecord end{};
  ZipFormat::DecodeEndRecord(bytes, end);  // exactly the record's size

  // Tested before the other fields, so that an archive using ZIP64 markers is reported as not
  // supported instead of failing a later check as corrupted.
  if (end.entries_total == ZipFormat::kZip64Marker16 ||
      end.directory_size == ZipFormat::kZip64Marker32 ||
      end.directory_offset == ZipFormat::kZip64Marker32)
    return MakeFileError(kFileNotSupported, OV_PLACE("zip_file_impl"));
  if (end.disk != 0 || end.directory_disk != 0)
    return MakeCorruptedError(OV_PLACE("zip_file_impl"), "archive spans disks");
  if (end.entries_here != end.entries_total)
    return MakeCorruptedError(OV_PLACE("zip_file_impl"), "member counts differ");
  if (end.entries_total == 0) return MakeCorruptedError(OV_PLACE("zip_file_impl"), "no members");
  // The sum is made in 64 bits, since two 32-bit values could overflow. Passing this test also
  // keeps the subtraction for `bias` from going below zero.
  if (end_position < static_cast<uint64_t>(end.directory_offset) + end.directory_size)
    return MakeCorruptedError(OV_PLACE("zip_file_impl"), "central directory past its end record");
  // Each record has at least its fixed 46 bytes, so three members need 138 or more. This refuses
  // an impossible count before anything is allocated.
  if (end.directory_size < ZipFormat::kCentralSize * static_cast<uint64_t>(end.entries_total))
    return MakeCorruptedError(OV_PLACE("zip_file_impl"),
                              "central directory too small for its members");

  // The directory is taken to end where the end record begins. With the end record at 1,500, a
  // directory of 200 bytes and a stated offset of 300, the archive proper starts at 1,000; members
  // add this to their local offsets.
  state.bias = end_position - end.directory_size - end.directory_offset;
  state.members = end.entries_total;
  state.directory_size = end.directory_size;
  // The size comes from the archive but cannot exceed the end record's position, by the check
  // above. Failure to allocate becomes an ordinary file error.
  std::unique_ptr<unsigned char[]> directory(new (std::nothrow) unsigned char[end.directory_size]);
  if (directory == nullptr) return MakeFileError(kFileNoMemory, OV_PLACE("zip_file_impl"));
  archive.Seek(static_cast<int64_t>(end_position - end.directory_size));
  if (!archive.InError()) Read(archive, directory.get(), end.directory_size);
  if (archive.InError())
    return FileErrorWithCause(kFileReadError, archive, OV_PLACE("zip_file_impl"));

  // `rest` begins at the next unchecked record and shrinks by one whole record per turn. Bytes
  // left over after the last counted member are accepted and ignored.
  Common::ByteSpan rest(directory.get(), end.directory_size);
  for (uint32_t i = 0; i < end.entries_total; ++i) {
    CentralRecord r{};
    if (!ZipFormat::DecodeCentralRecord(rest, r))
      return MakeCorruptedError(OV_PLACE("zip_file_impl"), "central record cut short");
    if (r.signature != ZipFormat::kCentralSignature)
      return MakeCorruptedError(OV_PLACE("zip_file_impl"), "central record signature");
    // Must come before the subspan below, which needs the variable parts to fit as well. It also
    // lets iterators step from record to record later without checking lengths again.
    if (r.TotalSize() > rest.size())
      return MakeCorruptedError(OV_PLACE("zip_file_impl"), "central record cut short");
    rest = rest.subspan(r.TotalSize());
  }
  // Handed over only now, so a failure above leaves the directory null, which GetIterator takes as
  // the sign that nothing can be listed.
  state.directory = std::move(directory);
  return Common::Error();
}

WString NameOf(const zip_file_state& state, const unsigned char* record) {
  const CentralRecord r = RecordAt(state, record);
  const Common::ByteSpan bytes = state.From(record);
  // The inner minimum stops the subtraction from wrapping when fewer than 46 bytes are held. A
  // name that would run past the held bytes becomes empty.
  if (r.name_length > bytes.size() - std::min(bytes.size(), ZipFormat::kCentralSize))
    return WString();
  const unsigned char* name = bytes.data() + ZipFormat::kCentralSize;
  return WString(name, name + r.name_length);  // byte for byte
}

// Member names compared as GetIterator(name) describes.
bool NameMatches(const char16_t* wanted, const WString& member) {
  // Only ASCII letters are folded: 'a' (97) becomes 'A' (65). Other characters must be equal.
  auto fold = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  for (size_t i = 0;; ++i) {
    char16_t a = wanted[i];
    // Tested before member[i] is read. The names match only if the wanted one ends here too, so a
    // mere prefix is refused.
    if (i == member.size()) return a == 0;
    char16_t b = member[i];
    // A backslash stored in a member's name matches nothing. One in the wanted name stands for a
    // slash, so "dir\a.txt" finds "DIR/A.TXT".
    if (a == 0 || b == u'\\') return false;
    if (a == u'\\') a = u'/';
    if (fold(a) != fold(b)) return false;
  }
}

// Remembers a position in the held directory without owning a share of the state. The methods that
// take an identifier therefore test its pointer with Holds before using it.
class zip_identifier final : public file_identifier {
 public:
  zip_identifier(const unsigned char* record, uint32_t left) : record(record), left(left) {}
  zip_identifier* Clone() const override { return new (std::nothrow) zip_identifier(record, left); }

  const unsigned char* const record;
  const uint32_t left;
};

class zip_iterator final : public i_dir::iterator {
 public:
  // Stands on `record`; `left` counts the records from it to the last.
  zip_iterator(std::shared_ptr<zip_file_state> state, const unsigned char* record, uint32_t left)
      : state_(std::move(state)), record_(record), left_(left), name_(NameOf(*state_, record)) {}

  void Next() override {
    if (InError()) return;
    // `left_` includes the current record, so 1 means the last one. The iterator then goes into
    // the end-of-file error without moving, and record_ never points past the directory. Three
    // members allow two moves.
    if (left_ <= 1) {
      SetFileError(kFileEndOfFile, OV_PLACE("Next"));
      return;
    }
    // The length must come from the current record before `record_` changes; the name is then
    // fetched from the new position.
    record_ += RecordAt(*state_, record_).TotalSize();
    --left_;
    name_ = NameOf(*state_, record_);
  }
  file_identifier* GetIdentifier() override {
    if (InError()) return nullptr;
    return new (std::nothrow) zip_identifier(record_, left_);
  }
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t Size() override { return InError() ? 0 : Record().uncompressed_size; }
  uint64_t GetAllocatedSize() override { return InError() ? 0 : Record().compressed_size; }
  // Every member counts as a regular file, even one whose name ends in a slash.
  FileType GetFileType() override { return kFileTypeRegular; }

  // Lets OpenI check that an iterator belongs to the same archive as the directory it is given to.
  const zip_file_state* state() const { return state_.get(); }
  const unsigned char* record() const { return record_; }
  const WString& name() const { return name_; }

 private:
  CentralRecord Record() const { return RecordAt(*state_, record_); }

  // This share keeps the directory bytes, and with them record_, valid after the directory object
  // is gone.
  std::shared_ptr<zip_file_state> state_;
  const unsigned char* record_;
  uint32_t left_;
  WString name_;
};

// One member opened for reading. It reads forward only; the bytes it
// returns are checked against the member's CRC-32 as soon as the last one
// has been delivered.
class file_in_zip final : public si_file {
 public:
  file_in_zip(std::shared_ptr<zip_file_state> state, const unsigned char* record)
      : state_(std::move(state)), record_(RecordAt(*state_, record)) {
    // Held to the end of the constructor, because ReadLocalHeader seeks and reads in the shared
    // archive.
    MutexHold hold(state_->mutex);
    local_position_ = record_.local_offset + state_->bias;
    uncompressed_left_ = record_.uncompressed_size;
    compressed_left_ = record_.compressed_size;
    // A failure leaves the file in error with no stream, and Read then delivers nothing.
    Common::Error e = ReadLocalHeader();
    if (e) {
      SetError(e);
      return;
    }
    if (record_.method == ZipFormat::kMethodDeflated) {
      input_.reset(new (std::nothrow) unsigned char[kInputSize]);
      stream_.reset(new (std::nothrow) z_stream{});
      // Negative window bits tell zlib to expect raw deflate data without its own header and
      // trailer, which is how zip stores it; 15 allows the full 32 KiB window. The zeroed z_stream
      // selects zlib's default allocator and starts with no input.
      if (input_ == nullptr || stream_ == nullptr || inflateInit2(stream_.get(), -15) != Z_OK) {
        // Keeps the destructor from calling inflateEnd on a stream that was not set up.
        stream_.reset();
        SetFileError(kFileNoMemory, OV_PLACE("file_in_zip"));
      }
    }
  }

  ~file_in_zip() override {
    if (stream_ != nullptr) inflateEnd(stream_.get());
  }

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (size == 0 || InError()) return;
    MutexHold hold(state_->mutex);
    // Reached by reads after the last byte and by members of size zero. For the latter crc_ is
    // still 0, the CRC-32 of no data, so the record must say 0 too.
    if (uncompressed_left_ == 0) {
      if (crc_ != record_.crc) SetError(MakeCorruptedError(OV_PLACE("Read"), "CRC-32 mismatch"));
      return;
    }
    // The minimum fits 32 bits because `uncompressed_left_` does. A request for 5,000,000,000
    // bytes with 100 left becomes 100.
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(size, uncompressed_left_));
    Common::Error e = record_.method == ZipFormat::kMethodStored
                          ? ReadStored(static_cast<unsigned char*>(buffer), wanted, count)
                          : ReadDeflated(static_cast<unsigned char*>(buffer), wanted, count);
    if (e) {
      SetError(e);
      return;
    }
    // Continues the running CRC over just the bytes delivered by this call, so the result does not
    // depend on how the caller splits its reads.
    crc_ = static_cast<uint32_t>(
        crc32(crc_, static_cast<const Bytef*>(buffer), static_cast<uInt>(count)));
    // Both checks are made at once rather than on the next call, so that a
    // caller who reads exactly the member's size still learns of damage:
    // the data ended before the size the records give, or its CRC is wrong.
    if (count < wanted)
      SetError(MakeCorruptedError(OV_PLACE("Read"), "member data ends early"));
    else if (uncompressed_left_ == 0 && crc_ != record_.crc)
      SetError(MakeCorruptedError(OV_PLACE("Read"), "CRC-32 mismatch"));
  }

  // Asking to rewind puts the file into error, and later reads return nothing. An error already
  // present is kept.
  void Rewind() override {
    if (InError()) return;
    SetFileError(kFileNotSupported, OV_PLACE("Rewind"));
  }

  int64_t Size() override { return record_.uncompressed_size; }

 private:
  static constexpr uint32_t kInputSize = 0x8000;

  // Checks the local header against the central record and finds the data.
  Common::Error ReadLocalHeader() {
    // Comes first, so a compression method that cannot be read is refused without touching the
    // archive.
    if (record_.method != ZipFormat::kMethodStored && record_.method != ZipFormat::kMethodDeflated)
      return MakeFileError(kFileNotSupported, OV_PLACE("ReadLocalHeader"));
    if (record_.compressed_size == ZipFormat::kZip64Marker32 ||
        record_.uncompressed_size == ZipFormat::kZip64Marker32 ||
        record_.local_offset == ZipFormat::kZip64Marker32)
      return MakeFileError(kFileNotSupported, OV_PLACE("ReadLocalHeader"));
    ri_file& archive = *state_->archive;
    unsigned char bytes[ZipFormat::kLocalSize];
    archive.Seek(static_cast<int64_t>(local_position_));
    // The `::` is needed: inside this class plain Read would find the member function.
    if (!archive.InError()) ::Read(archive, bytes, sizeof bytes);
    if (archive.InError())
      return FileErrorWithCause(kFileReadError, archive, OV_PLACE("ReadLocalHeader"));
    ZipFormat::LocalHeader local{};
    ZipFormat::DecodeLocalHeader(bytes, local);  // exactly the header's size
    // With this flag set, the local header's CRC and sizes are not compared and the central
    // record's values are used alone.
    const bool descriptor = (local.flags & ZipFormat::kFlagDataDescriptor) != 0;
    if (!descriptor && (local.compressed_size == ZipFormat::kZip64Marker32 ||
                        local.uncompressed_size == ZipFormat::kZip64Marker32))
      return MakeFileError(kFileNotSupported, OV_PLACE("ReadLocalHeader"));
    if (local.signature != ZipFormat::kLocalSignature)
      return MakeCorruptedError(OV_PLACE("ReadLocalHeader"), "local header signature");
    if (local.method != record_.method)
      return MakeCorruptedError(OV_PLACE("ReadLocalHeader"), "local header method differs");
    if (!descriptor &&
        (local.crc != record_.crc || local.compressed_size != record_.compressed_size ||
         local.uncompressed_size != record_.uncompressed_size))
      return MakeCorruptedError(OV_PLACE("ReadLocalHeader"), "local header sizes or CRC differ");
    // Uses the local header's own name and extra lengths, as the extra field may differ from the
    // central one. A header at 1,000 with a name of 8 and an extra field of 28 puts the data at
    // 1,066.
    data_position_ =
        local_position_ + ZipFormat::kLocalSize + local.name_length + local.extra_length;
    return Common::Error();
  }

  // Reads up to `length` raw bytes at the data position; a short count is
  // the end of the archive file.
  Common::Error ReadRaw(unsigned char* out, uint32_t length, uint64_t& count) {
    ri_file& archive = *state_->archive;
    // Seeks every time, since another member may have moved the shared position since the last
    // read. The caller must hold the mutex.
    archive.Seek(static_cast<int64_t>(data_position_));
    if (!archive.InError()) archive.Read(out, length, count);
    if (archive.InError()) {
      // After a failed read nothing counts as consumed, so the position and the remaining length
      // stay as they were.
      count = 0;
      return FileErrorWithCause(kFileReadError, archive, OV_PLACE("Read"));
    }
    data_position_ += count;
    // Both callers ask for no more than `compressed_left_`, which keeps this from wrapping below
    // zero.
    compressed_left_ -= static_cast<uint32_t>(count);
    return Common::Error();
  }

  Common::Error ReadStored(unsigned char* out, uint32_t wanted, uint64_t& count) {
    // If the records give 80 compressed and 100 uncompressed bytes, a request for 100 yields 80,
    // and Read reports that the data ends early.
    Common::Error e = ReadRaw(out, std::min(wanted, compressed_left_), count);
    uncompressed_left_ -= static_cast<uint32_t>(count);
    return e;
  }

  Common::Error ReadDeflated(unsigned char* out, uint32_t wanted, uint64_t& count) {
    z_stream& z = *stream_;
    // Only the output side is set per call. Unused input stays in `input_`, with next_in and
    // avail_in still describing it, for the next call.
    z.next_out = out;
    z.avail_out = wanted;
    while (z.avail_out > 0) {
      // Refills only when the old input is used up, because the new bytes overwrite the same
      // buffer.
      if (z.avail_in == 0 && compressed_left_ > 0) {
        uint64_t got = 0;
        Common::Error e = ReadRaw(input_.get(), std::min(compressed_left_, kInputSize), got);
        if (e) return e;
        z.next_in = input_.get();
        z.avail_in = static_cast<uInt>(got);
      }
      // End of stream, damaged data and lack of input all leave the loop here. None is reported
      // directly: if output is still missing, Read sees a short count and sets the error.
      if (inflate(&z, Z_SYNC_FLUSH) != Z_OK) break;
    }
    count = wanted - z.avail_out;
    uncompressed_left_ -= static_cast<uint32_t>(count);
    return Common::Error();
  }

  std::shared_ptr<zip_file_state> state_;
  const CentralRecord record_;
  std::unique_ptr<z_stream> stream_;        // method 8 only
  std::unique_ptr<unsigned char[]> input_;  // method 8 only: compressed bytes read ahead
  uint64_t local_position_ = 0;
  uint64_t data_position_ = 0;  // of the next compressed byte
  uint32_t crc_ = 0;            // of the bytes returned so far
  uint32_t compressed_left_ = 0;
  uint32_t uncompressed_left_ = 0;
};

}  // namespace

zip_file_impl::zip_file_impl(std::unique_ptr<ri_file> archive)
    : state_(std::make_shared<zip_file_state>()) {
  state_->archive = std::move(archive);
  // Runs without the mutex, as no other object shares the state yet. On failure the object exists
  // but is in error.
  Common::Error e = ReadCentralDirectory(*state_);
  if (e) SetError(e);
}

// Used by Duplicate: the copy shares the archive and the checked directory, and nothing is read
// again.
zip_file_impl::zip_file_impl(std::shared_ptr<zip_file_state> state) : state_(std::move(state)) {}

// Gives up one share only; iterators and open members keep the archive alive until the last of
// them is gone.
zip_file_impl::~zip_file_impl() = default;

zip_file_impl* zip_file_impl::Duplicate() {
  zip_file_impl* copy = new (std::nothrow) zip_file_impl(state_);
  if (copy == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("OpenDir"));
    return nullptr;
  }
  copy->SetError(TakeError());
  return copy;
}

si_file* zip_file_impl::OpenI(const char16_t* name, bool share) {
  iterator* entry = GetIterator(name);
  // The error set by GetIterator stays on this directory for the caller to read.
  if (entry == nullptr) return nullptr;
  si_file* file = OpenI(entry, share);
  // The opened file has its own copy of the record and its own share of the state, so the iterator
  // is no longer needed.
  delete entry;
  return file;
}

si_file* zip_file_impl::OpenI(iterator* entry, bool /*share*/) {
  SetError(Common::NoError());
  auto* member = dynamic_cast<zip_iterator*>(entry);
  // Refuses null, an iterator of another kind, one already at its end, and one from another
  // archive. An iterator from a duplicate is accepted, because the state is the same.
  if (member == nullptr || member->InError() || member->state() != state_.get()) {
    SetFileError(kFileOpenError, OV_PLACE("OpenI"));
    return nullptr;
  }
  // A bad local header does not give null here: the file is returned with the error set on it.
  return new file_in_zip(state_, member->record());
}

si_file* zip_file_impl::OpenI(const file_identifier* id, bool /*share*/) {
  SetError(Common::NoError());
  auto* member = dynamic_cast<const zip_identifier*>(id);
  if (member == nullptr || !state_->Holds(member->record)) {
    SetFileError(kFileOpenError, OV_PLACE("OpenI"));
    return nullptr;
  }
  return new file_in_zip(state_, member->record);
}

i_dir* zip_file_impl::OpenDir(const char16_t* name) {
  // Only "." opens, giving another view of the same archive. Members are found by their full
  // stored names, not through subdirectories.
  if (name != nullptr && name[0] == u'.' && name[1] == 0) return Duplicate();
  SetFileError(kFileNotSupported, OV_PLACE("OpenDir"));
  return nullptr;
}

i_dir* zip_file_impl::OpenDir(iterator* /*entry*/) {
  SetFileError(kFileNotSupported, OV_PLACE("OpenDir"));
  return nullptr;
}

i_dir* zip_file_impl::OpenDir(const file_identifier* /*id*/) {
  SetFileError(kFileNotSupported, OV_PLACE("OpenDir"));
  return nullptr;
}

// Leaves `path` unchanged, so the full member name is still to be looked up in the returned
// directory.
i_dir* zip_file_impl::OpenDirOfFile(const char16_t*& /*path*/) {
  return Duplicate();
}

i_dir::iterator* zip_file_impl::GetIterator() {
  SetError(Common::NoError());
  if (state_->directory == nullptr) {
    SetError(MakeCorruptedError(OV_PLACE("GetIterator"), "no central directory held"));
    return nullptr;
  }
  // The opening refused archives without members, so there is a first record to stand on.
  return new zip_iterator(state_, state_->directory.get(), state_->members);
}

i_dir::iterator* zip_file_impl::GetIterator(const char16_t* name) {
  if (name == nullptr) {
    SetFileError(kFileNotFound, OV_PLACE("GetIterator"));
    return nullptr;
  }
  iterator* entry = GetIterator();
  if (entry == nullptr) return nullptr;
  // Searches from the first record on, so of several matching names the earliest in the directory
  // wins.
  while (!entry->InError()) {
    if (NameMatches(name, static_cast<zip_iterator*>(entry)->name())) return entry;
    entry->Next();
  }
  // A name that is not found leaves the end-of-file error from Next on this directory, not
  // kFileNotFound.
  SetError(entry->TakeError());
  delete entry;
  return nullptr;
}

i_dir::iterator* zip_file_impl::GetIterator(const file_identifier* id) {
  SetError(Common::NoError());
  auto* member = dynamic_cast<const zip_identifier*>(id);
  if (member == nullptr || !state_->Holds(member->record)) {
    SetFileError(kFileNotFound, OV_PLACE("GetIterator"));
    return nullptr;
  }
  // Restoring `left` along with the record lets the listing go on from there and stop at the same
  // last member.
  return new zip_iterator(state_, member->record, member->left);
}

i_dir::iterator* zip_file_impl::GetSelfIterator() {
  SetFileError(kFileNotSupported, OV_PLACE("GetSelfIterator"));
  return nullptr;
}

int32_t zip_file_impl::CompareDir(i_dir* other) {
  // Compares the objects themselves, so a duplicate over the same archive also answers 2.
  return other == this ? 0 : 2;
}

int32_t zip_file_impl::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const zip_identifier*>(a);
  auto* y = dynamic_cast<const zip_identifier*>(b);
  // Equal records mean the same position in the same held directory. A null or foreign identifier
  // answers 1, even when compared with itself.
  return x != nullptr && y != nullptr && x->record == y->record && x->left == y->left ? 0 : 1;
}

std::unique_ptr<zip_file_impl> OpenZipDir(std::unique_ptr<ri_file> archive) {
  auto dir = std::make_unique<zip_file_impl>(std::move(archive));
  // The error is destroyed with the directory, so the caller learns only that opening failed.
  if (dir->InError()) return nullptr;
  return dir;
}
