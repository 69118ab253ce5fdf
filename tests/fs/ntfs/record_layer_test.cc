// The record layer over buffers: loading and checking MFT records,
// attribute lists, mapping pairs in both directions, stored runlists,
// update sequences, name comparison and index headers.
#include <gtest/gtest.h>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/runlist.h"
#include "fs/ntfs/stored_runlist.h"
#include "fs/ntfs/update_sequence.h"
#include "ntfs_test_support.h"
#include "record_builder.h"

namespace {

using namespace ntfstest;
using resizer::NTFSProcessor;
using resizer::ntfs::CountingRunlist;
using resizer::ntfs::File;
using resizer::ntfs::FileRecord;
using resizer::ntfs::PackedRunlist;
using resizer::ntfs::Runlist;
using resizer::ntfs::StoredRunlist;

// A resident attribute holding these 48 bytes is 24 + 48 = 72 bytes long, so in the records below
// it spans bytes 56 to 127 and the next attribute starts at 128.
const std::vector<uint8_t> kStandardInformation(48, 0);
// A $FILE_NAME value naming `name` in the root directory.
std::vector<uint8_t> FileNameValue(const std::string& name, uint8_t space = 1) {
  // The value has 66 fixed bytes followed by the name as two-byte characters, so a one-letter name
  // makes 68 bytes.
  std::vector<uint8_t> v(66 + 2 * name.size());
  // A file reference keeps the record number in the low 48 bits and the sequence number in the
  // high 16; here both are 5.
  Put64(v, 0, 5 | uint64_t{5} << 48);
  v[0x40] = static_cast<uint8_t>(name.size());
  v[0x41] = space;
  // The cast to uint8_t keeps a char above 0x7F from being sign-extended when it is widened to 16
  // bits.
  for (size_t i = 0; i < name.size(); ++i) Put16(v, 0x42 + 2 * i, static_cast<uint8_t>(name[i]));
  return v;
}

// Runs the checks of Load alone, always as record 20, and gives the error code, or 0 when the
// record is accepted.
uint32_t LoadCode(const std::vector<uint8_t>& record) {
  auto p = GeometryOnly();
  FileRecord r(*p, false);
  return CodeOf([&] { r.Load(20, record.data()); });
}

// Each row is a small variation on a record that loads, so the expected code can be traced to one
// property. The rows with types 0x30 0x30 0x80 and 0x80 0x30 pin the chain order: types may repeat
// but not decrease.
TEST(NtfsFileRecordLoad, HeaderAndChainChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    uint32_t code;
  };
  // The valid starting record, built afresh on each call because Finish overwrites the sector
  // tails and so the builder cannot be finished twice for different variants.
  auto names = [] {
    return RecordBuilder().Resident(0x10, kStandardInformation).Resident(0x30, FileNameValue("a"));
  };
  std::vector<uint8_t> tornTail = names().Finish();
  // Bytes 1022 and 1023 end the second 512-byte stride and hold the update sequence number 7.
  // Flipping the lowest bit makes the tail 6, which no longer matches the number at offset 48.
  tornTail[1022] ^= 1;
  std::vector<uint8_t> badMagic = names().Finish();
  badMagic[0] = 'B';
  std::vector<uint8_t> valuePastEnd = names().Finish();
  // The attribute is 72 bytes long with its value at offset 24, so a value of 200 bytes would end
  // at 224, inside the record but beyond the attribute. Bytes 72 to 75 are no stride tail, so
  // changing them after Finish leaves the update sequence valid.
  Put32(valuePastEnd, 56 + 0x10, 200);  // value length of $STANDARD_INFORMATION
  std::vector<uint8_t> bigUsaOffset = names().Finish();
  // The array has three 16-bit words for a 1024-byte record. From 506 it would run to 512 and
  // cover bytes 510 and 511, the very tail it has to protect.
  Put16(bigUsaOffset, 4, 506);
  const Case cases[] = {
      {"end marker 8 bytes before bytes in use", names().Finish(8), 0},
      {"end marker 4 bytes before bytes in use", names().Finish(4), 0},
      {"end marker 12 bytes before bytes in use", names().Finish(12),
       resizer::kErrCorruptFileRecord},
      {"types 0x30 0x30 0x80",
       RecordBuilder()
           .Resident(0x30, FileNameValue("a"))
           .Resident(0x30, FileNameValue("b"))
           .Resident(0x80, {1, 2, 3})
           .Finish(),
       0},
      {"types 0x80 then 0x30",
       RecordBuilder().Resident(0x80, {1}).Resident(0x30, FileNameValue("a")).Finish(),
       resizer::kErrCorruptFileRecord},
      {"torn write (update sequence)", tornTail, resizer::kErrCorruptFileRecord},
      {"wrong magic", badMagic, resizer::kErrCorruptFileRecord},
      {"update array past the first stride", bigUsaOffset, resizer::kErrCorruptFileRecord},
      {"value past the attribute", valuePastEnd, resizer::kErrCorruptFileRecord},
      {"record not in use", names().Flags(0).Finish(), resizer::kErrCorruptMFTBitmap},
      // No attribute holds 2^64 bytes in clusters of 512 bytes or more.
      {"extent ending at the last VCN an attribute can have",
       RecordBuilder()
           .NonResident(0x80, {0x01, 16, 0}, (1ull << 55) - 16, (1ull << 55) - 1, 0)
           .Finish(),
       0},
      {"extent ending past the last VCN an attribute can have",
       RecordBuilder().NonResident(0x80, {0x01, 16, 0}, (1ull << 55) - 15, 1ull << 55, 0).Finish(),
       resizer::kErrCorruptFileRecord},
      {"empty extent (VCNs 0 to -1)",
       RecordBuilder().NonResident(0x80, {0}, 0, ~uint64_t{0}, 0).Finish(), 0},
      {"extent at VCN 2^63 - 1 to -1",
       RecordBuilder().NonResident(0x80, {0}, (uint64_t{1} << 63) - 1, ~uint64_t{0}, 0).Finish(),
       resizer::kErrCorruptFileRecord},
      {"extent ending at the last unsigned VCN",
       RecordBuilder()
           .NonResident(0x80, {0x11, 4, 9, 0}, ~uint64_t{0} - 3, ~uint64_t{0}, 4096)
           .Finish(),
       resizer::kErrCorruptFileRecord},
      {"mapping pairs past the attribute",
       [] {
         // The attribute is 72 bytes: a 64-byte header and 4 bytes of pairs, rounded up to 8. An
         // offset of 0x200 therefore points far outside it, though still inside the 1024-byte
         // record.
         std::vector<uint8_t> r =
             RecordBuilder().NonResident(0x80, {0x11, 1, 9, 0}, 0, 0, 4096).Finish();
         Put16(r, 56 + 0x20, 0x200);
         return r;
       }(),
       resizer::kErrCorruptFileRecord},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadCode(c.record), c.code) << c.what;
}

// The 600-byte value occupies bytes 80 to 679 and so crosses the first stride tail at 510. Without
// putting the original tail bytes back on load, the comparison below would see the sequence number
// in place of 0xAB.
TEST(NtfsFileRecordLoad, SaveRestoresContentAndAdvancesSequence) {
  auto p = GeometryOnly();
  FileRecord r(*p, false);
  std::vector<uint8_t> in =
      RecordBuilder().Resident(0x80, std::vector<uint8_t>(600, 0xAB)).Finish();
  r.Load(20, in.data());
  std::vector<uint8_t> out(1024);
  r.Save(out.data());
  EXPECT_EQ(out[48], 8);  // the update sequence number went from 7 to 8
  EXPECT_EQ(out[510], 8);
  FileRecord again(*p, false);
  again.Load(21, out.data());
  // The comparison starts at 56 to leave out the update array, whose number advances with each
  // save, and its 700 bytes reach past the end marker at 680.
  EXPECT_EQ(std::memcmp(again.Data() + 56, r.Data() + 56, 700), 0);

  // 0xFFFF wraps to 1, never 0.
  std::vector<uint8_t> wrap = RecordBuilder().Finish(8, 0xFFFF);
  // The tails have to be restored before patching again, since PatchRecord saves whatever they
  // hold into the array; otherwise the old sequence number would be stored as content.
  ASSERT_TRUE(resizer::ntfs::UnpatchRecord(wrap.data(), 42, 1024));
  resizer::ntfs::PatchRecord(wrap.data());
  EXPECT_EQ(wrap[48] | wrap[49] << 8, 1);
  EXPECT_EQ(wrap[1022] | wrap[1023] << 8, 1);
}

// The two attributes take 32 and 824 bytes, so with the 56-byte header and 8 bytes for the end the
// record uses 920 of its 1024 bytes.
TEST(NtfsFileRecordLoad, ResizeInsideTheRecordOnly) {
  auto p = GeometryOnly();
  FileRecord r(*p, false);
  std::vector<uint8_t> in = RecordBuilder()
                                .Resident(0x60, {'a', 0})
                                .Resident(0x80, std::vector<uint8_t>(800, 1))
                                .Finish();
  r.Load(20, in.data());
  uint8_t* name = r.FindAttr(0x60, 0, nullptr, 0);
  ASSERT_NE(name, nullptr);
  const uint32_t used = r.BytesInUse();
  // Growing from 32 to 400 bytes needs 368 more, which would bring the record to 1288 bytes. The
  // refused call must leave the record as it was, because the same pointer is used for the next
  // resize.
  EXPECT_EQ(CodeOf([&] { r.ResizeAttribute(name, 400, false); }), resizer::kErrResizeImpossible);
  // Growing to 64 bytes brings the record to 952, which fits.
  name = r.ResizeAttribute(name, 64, false);
  EXPECT_EQ(r.BytesInUse(), used + 32);
  // The attribute behind the resized one moves from offset 88 to 120, and walking the chain by the
  // new length must still arrive at it.
  EXPECT_NE(r.FindAttr(0x80, 0, nullptr, 0), nullptr);
  EXPECT_EQ(resizer::ntfs::AttrType(r.FindAttr(0x80, 0, nullptr, 0)), 0x80u);
}

// File construction over a base record with the given resident list.
uint32_t ListCode(const std::vector<uint8_t>& list) {
  auto p = GeometryOnly();
  FileRecord r(*p, false);
  std::vector<uint8_t> in =
      RecordBuilder(1024, 3).Resident(0x10, kStandardInformation).Resident(0x20, list).Finish();
  // Loading stays outside CodeOf, so the code returned can only come from the attribute list
  // checks made while constructing the File.
  r.Load(20, in.data());
  return CodeOf([&] { File f(r); });
}

TEST(NtfsAttributeList, EntriesAreBounded) {
  // The number matches the record number given to Load and the sequence 3 given to the builder in
  // ListCode; a list entry for the base record has to agree with both.
  const uint64_t self = 20 | uint64_t{3} << 48;
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The shortest entry is 26 bytes, so the one byte left after it cannot hold another entry and
  // must not be skipped silently.
  std::vector<uint8_t> longByOne = ListEntry(0x10, self, 0, 26);
  longByOne.push_back(0);
  std::vector<uint8_t> wrongSequence = ListEntry(0x10, 20 | uint64_t{4} << 48);
  std::vector<uint8_t> shortEntry = ListEntry(0x10, self);
  // The entry says it is 20 bytes long although its fixed fields take 26. The list itself still
  // has 32 bytes, so only the entry's own length is wrong.
  Put16(shortEntry, 4, 20);
  struct Case {
    const char* what;
    std::vector<uint8_t> list;
    uint32_t code;
  } cases[] = {
      {"one byte", {0x10}, resizer::kErrCorruptAttributeList},
      {"one 26-byte entry", ListEntry(0x10, self, 0, 26), 0},
      {"27 bytes holding one 26-byte entry", longByOne, resizer::kErrCorruptAttributeList},
      {"two entries", join({ListEntry(0x10, self), ListEntry(0x80, 30)}), 0},
      {"types decrease", join({ListEntry(0x80, 30), ListEntry(0x10, self)}),
       resizer::kErrCorruptAttributeList},
      {"record past the MFT", ListEntry(0x80, 64), resizer::kErrCorruptAttributeList},
      // Counted in 512-byte clusters from 4 KiB ones, VCN 2^62 would wrap
      // to VCN 0 and name a first extent the file does not have.
      {"extent at the last VCN an attribute can have",
       join({ListEntry(0x10, self), ListEntry(0x80, 30, (1ull << 55) - 1)}), 0},
      {"extent past the last VCN an attribute can have",
       join({ListEntry(0x10, self), ListEntry(0x80, 30, 1ull << 62)}),
       resizer::kErrCorruptAttributeList},
      {"base record with another sequence", wrongSequence, resizer::kErrCorruptAttributeList},
      {"entry shorter than its header", shortEntry, resizer::kErrCorruptAttributeList},
  };
  for (const Case& c : cases) EXPECT_EQ(ListCode(c.list), c.code) << c.what;
}

TEST(NtfsAttributeList, FileOnExtensionRecordIsRefused) {
  auto p = GeometryOnly();
  FileRecord r(*p, false);
  // A nonzero base reference makes record 20 an extension of record 30. Load accepts such a
  // record; the refusal belongs to constructing a File, which has to start from a base record.
  std::vector<uint8_t> in =
      RecordBuilder().Base(30 | uint64_t{1} << 48).Resident(0x80, {1}).Finish();
  r.Load(20, in.data());
  EXPECT_EQ(CodeOf([&] { File f(r); }), resizer::kErrInvalidFileReference);
}

// Decodes `pairs` on a volume of 1000 clusters; the runs, or the error.
uint32_t Decode(const std::vector<uint8_t>& pairs, std::vector<std::pair<int64_t, int64_t>>* runs) {
  // Runs are appended as they are read, so those before a bad one remain in the vector after an
  // error. A caller that decodes several lists has to clear it in between.
  return CodeOf([&] {
    Runlist r(1000, pairs.data(), static_cast<uint32_t>(pairs.size()));
    int64_t lcn, length;
    while (r.GetRun(&lcn, &length)) runs->push_back({lcn, length});
  });
}

TEST(NtfsRunlists, DecodeChecksEveryField) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  // The low half of each header byte gives the width of the length, the high half that of the
  // signed LCN step. 0x11 0x10 0x64 is 16 clusters at 100, and 0x01 0x04 is 4 sparse clusters,
  // reported as LCN -1. The sparse run leaves the base at 100, so 0x00C8 leads to 300, and 0xF6,
  // which is -10, to 290.
  EXPECT_EQ(Decode({0x11, 0x10, 0x64, 0x01, 0x04, 0x21, 0x02, 0xC8, 0x00, 0x11, 5, 0xF6, 0}, &runs),
            0u);
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {100, 16}, {-1, 4}, {300, 2}, {290, 5}};
  EXPECT_EQ(runs, expected);
  // The run past the volume starts at 0x03E0 = 992 and has 16 clusters, ending at 1008 of 1000. In
  // the negative LCN row, 0xFE is a step of -2 from the starting base of 0. The last row is a good
  // run whose buffer ends before the closing zero byte.
  const struct {
    const char* what;
    std::vector<uint8_t> pairs;
  } bad[] = {
      {"zero-width length field", {0x10, 0x05, 0}},
      {"length -1", {0x11, 0xFF, 0x05, 0}},
      {"zero length", {0x11, 0x00, 0x05, 0}},
      {"LCN field wider than 8 bytes", {0x91, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"run past the volume", {0x21, 0x10, 0xE0, 0x03, 0}},
      {"negative LCN", {0x11, 0x01, 0xFE, 0}},
      {"no room for the terminator", {0x11, 0x01, 0x05}},
  };
  for (const auto& c : bad) {
    runs.clear();
    EXPECT_EQ(Decode(c.pairs, &runs), resizer::kErrCorruptRunList) << c.what;
  }
  // Numbers are little-endian and signed by their top byte: 0xFFFE in two bytes is -2, while
  // 0x7FFE stays positive.
  EXPECT_EQ(Runlist::DecodeNumber(std::vector<uint8_t>{0xFE, 0xFF}.data(), 2), -2);
  EXPECT_EQ(Runlist::DecodeNumber(std::vector<uint8_t>{0xFE, 0x7F}.data(), 2), 0x7FFE);
}

TEST(NtfsRunlists, CountingForLargerClusters) {
  // VCN 0-2 at 10, a sparse run of 5, VCN 8-16 at 100.
  const std::vector<uint8_t> pairs = {0x11, 3, 10, 0x01, 5, 0x11, 9, 90, 0};
  CountingRunlist r(1000, pairs.data(), static_cast<uint32_t>(pairs.size()));
  int64_t lcn, length;
  // The counts build up as runs are read, so the list has to be read to its end before ReqBlocks
  // is asked.
  while (r.GetRun(&lcn, &length)) {
  }
  // Clusters of 2^i: [0,3) and [8,17) need ceil-rounded cluster ranges.
  const uint64_t expected[8] = {12, 1 + 1 + 5, 1 + 3, 1 + 2, 1 + 1, 1, 1, 1};
  // With clusters of 2, [0,3) needs 2 and [8,17) touches numbers 4 to 8, which is 5 more, 7 in
  // all. With clusters of 16 both runs touch cluster 0, which is counted once, and the second also
  // needs cluster 1, giving 2. Sparse clusters add nothing.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.ReqBlocks(i), expected[i]) << i;
  // The position includes the sparse run: 3 + 5 + 9 = 17.
  EXPECT_EQ(r.Vcn(), 17u);
  EXPECT_EQ(CodeOf([&] { r.ReqBlocks(8); }), resizer::kErrInternal);
}

// Counts the runs of `pairs` from `firstVcn` on a volume of 1000 clusters;
// the error, if any.
uint32_t Count(const std::vector<uint8_t>& pairs, uint64_t firstVcn = 0) {
  return CodeOf([&] {
    CountingRunlist r(1000, pairs.data(), static_cast<uint32_t>(pairs.size()), firstVcn);
    int64_t lcn, length;
    while (r.GetRun(&lcn, &length)) {
    }
  });
}

TEST(NtfsRunlists, CountingStopsBelowVcnTwoToThe63) {
  // Two sparse runs of 2^62 clusters reach VCN 2^63: merged into one run
  // (as a re-encoding does) their length would not fit a signed count.
  const std::vector<uint8_t> reaching = {0x08, 0, 0, 0, 0, 0, 0, 0,    0x40, 0x08,
                                         0,    0, 0, 0, 0, 0, 0, 0x40, 0};
  // Each header 0x08 announces an 8-byte length without an LCN, and the top byte 0x40 makes that
  // length 2^62, so the sum is exactly 2^63.
  EXPECT_EQ(Count(reaching), resizer::kErrCorruptRunList);
  // One cluster less ends at the last VCN there is.
  const std::vector<uint8_t> below = {0x08, 0,    0,    0,    0,    0,    0,    0,    0x40, 0x08,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0};
  EXPECT_EQ(Count(below), 0u);
  // An extent starting at or past 2^63 has no room for any run.
  EXPECT_EQ(Count({0x01, 4, 0}, (uint64_t{1} << 63) - 4), resizer::kErrCorruptRunList);
  // In unsigned arithmetic this start plus 4 wraps round to 3, so a check of the end alone would
  // let it through.
  EXPECT_EQ(Count({0x01, 4, 0}, ~uint64_t{0}), resizer::kErrCorruptRunList);
  // Three clusters from 2^63 - 4 end at 2^63 - 1 and are accepted, one less than the refused run
  // of 4 above.
  EXPECT_EQ(Count({0x01, 3, 0}, (uint64_t{1} << 63) - 4), 0u);
}

TEST(NtfsRunlists, PackedEncodingMergesAndFits) {
  PackedRunlist p(64);
  // The second run starts at 108, where the first ends, so both are encoded as one run of 16
  // clusters. The sparse run after them stays separate and does not change the base for the step
  // to 300.
  p.Add(100, 8);
  p.Add(108, 8);
  p.Add(-1, 4);
  p.Add(300, 2);
  const std::vector<uint8_t> expected = {0x11, 0x10, 0x64, 0x01, 0x04,
                                         0x21, 0x02, 0xC8, 0x00, 0x00};
  ASSERT_EQ(p.Size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(p.Data(), p.Data() + expected.size()), expected);
  EXPECT_EQ(p.Size(), expected.size());  // Size may be asked again

  // The two runs take 3 and 4 bytes and the terminator one more, 8 in all against room for 6. Add
  // does not report this; the error comes from Size, so a caller has to ask for it before using
  // the data.
  PackedRunlist tight(6);
  tight.Add(100, 8);
  tight.Add(300, 2);
  EXPECT_EQ(CodeOf([&] { tight.Size(); }), resizer::kErrResizeImpossible);
  EXPECT_EQ(CodeOf([&] { tight.Add(400, 0); }), resizer::kErrInternal);
}

TEST(NtfsRunlists, StoredLookupsBothWays) {
  // Add takes VCN, LCN and length. Lookup goes from VCN to LCN in the order the runs were added,
  // while FindLCN goes the other way and needs Sort first.
  StoredRunlist s;
  s.Add(0, 50, 10);
  s.Add(10, 60, 5);  // continues the first run on disk
  s.Add(15, 20, 5);
  EXPECT_EQ(s.RunCount(), 2u);
  uint64_t left = 0;
  // VCN 12 is in the merged run of 15 clusters at LCN 50, so it lies at 62, with 3 clusters left
  // counting itself.
  EXPECT_EQ(s.Lookup(12, &left), 62);
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(s.Lookup(20, &left), -1);
  EXPECT_EQ(left, 0u);
  // Before Sort a reverse lookup is an error and not a plain -1, so a forgotten Sort cannot pass
  // for a cluster that is not in the list.
  EXPECT_EQ(CodeOf([&] { s.FindLCN(20); }), resizer::kErrInternal);
  s.Sort();
  // LCN 22 is 2 into the run at 20, which starts at VCN 15. LCN 25 below is the first cluster
  // after that run and is not found.
  EXPECT_EQ(s.FindLCN(22), 17);
  EXPECT_EQ(s.FindLCN(64), 14);
  EXPECT_EQ(s.FindLCN(25), -1);
  EXPECT_EQ(s.FindLCN(5), -1);
  // Sorting closes the list: a run added afterwards would not be in LCN order.
  EXPECT_EQ(CodeOf([&] { s.Add(20, 1, 1); }), resizer::kErrInternal);
  resizer::Bitmap b;
  b.Init(100);
  s.CopyToBitmap(b, 1);
  // The runs cover 15 + 5 = 20 clusters. Copying them a second time meets bits that are already
  // set, and a cluster claimed twice counts as corruption.
  EXPECT_EQ(resizer::CountSetBits(b.Bytes(), 0, 100), 20u);
  EXPECT_EQ(CodeOf([&] { s.CopyToBitmap(b, 1); }), resizer::kErrCorruptRunList);
}

TEST(NtfsNames, AsciiLettersIgnoreCase) {
  using resizer::ntfs::NamesEqual;
  EXPECT_TRUE(NamesEqual(u"$bAD", 4, u"$Bad", 4));
  EXPECT_TRUE(NamesEqual(u"$i30", 4, u"$I30", 4));
  EXPECT_TRUE(NamesEqual(u"z", 1, u"Z", 1));
  EXPECT_FALSE(NamesEqual(u"$Bad1", 5, u"$Bad", 4));
  // These two differ only in bit 0x20, just as upper and lower case letters do, so a comparison
  // that merely ignored that bit would take them for equal. The accented pair below differs by the
  // same bit.
  EXPECT_FALSE(NamesEqual(u"@", 1, u"`", 1));  // 0x40 and 0x60 are no letters
  EXPECT_FALSE(NamesEqual(u"\u00e9", 1, u"\u00c9", 1));
}

TEST(NtfsGeometry, SectorCountsAndIndexBlocks) {
  auto p = GeometryOnly(8);
  // A negative count is a power of two in bytes: -10 means 1024 bytes, or 2 sectors. A positive
  // one counts clusters of 8 sectors, and encoding picks the negative form for sizes below a
  // cluster.
  EXPECT_EQ(p->DecodeSectorsCount(-10), 2u);
  EXPECT_EQ(p->DecodeSectorsCount(1), 8u);
  EXPECT_EQ(p->EncodeSectorsCount(2), -10);
  EXPECT_EQ(p->EncodeSectorsCount(16), 2);
  EXPECT_EQ(CodeOf([&] { p->DecodeSectorsCount(-40); }), resizer::kErrInvalidFileSystem);
  auto big = GeometryOnly(1, 4096, 64, 4096);
  EXPECT_EQ(CodeOf([&] { big->DecodeSectorsCount(-10); }), resizer::kErrInvalidFileSystem);
  // An index block smaller than the cluster is counted in 512-byte sectors, here 8. Once the
  // cluster is no larger than the block it is counted in clusters: 1 of 4 KiB, or 2 of 2 KiB.
  EXPECT_EQ(GeometryOnly(16)->IndexBlockCount(4096), 8);
  EXPECT_EQ(GeometryOnly(8)->IndexBlockCount(4096), 1);
  EXPECT_EQ(GeometryOnly(4)->IndexBlockCount(4096), 2);
}

TEST(NtfsGeometry, CompressionUnits) {
  auto unit = [](uint32_t sectorsPerCluster, uint16_t flags, uint8_t u) {
    auto p = GeometryOnly(sectorsPerCluster);
    std::vector<uint8_t> r =
        RecordBuilder().NonResident(0x80, {0x11, 1, 9, 0}, 0, 15, 4096, "", flags).Finish();
    // The builder leaves this byte zero, so the unit exponent is set by hand. It is a power of two
    // in clusters: 4 means 16 clusters.
    r[56 + 0x22] = u;
    FileRecord rec(*p, false);
    rec.Load(20, r.data());
    return p->GetCompressionUnit(rec.FindAttr(0x80, 0, nullptr, 0));
  };
  // A result of 1 means that the attribute is not compressed, and 0 that its compression cannot be
  // handled.
  EXPECT_EQ(unit(8, 0, 0), 1u);
  EXPECT_EQ(unit(8, 1, 4), 16u);  // 64 KiB units of 4 KiB clusters
  EXPECT_EQ(unit(16, 1, 4), 0u);  // 128 KiB units
  EXPECT_EQ(unit(8, 2, 4), 0u);   // an unknown method
  EXPECT_EQ(unit(8, 0x8000, 0), 1u);
}

TEST(NtfsFileReferences, MakeUniqueRefusesTwoSequences) {
  std::vector<uint64_t> refs = {30 | uint64_t{2} << 48, 20 | uint64_t{1} << 48,
                                30 | uint64_t{2} << 48};
  // The list comes back sorted with equal references merged. Adding record 30 with sequence 3 next
  // to sequence 2 is then an error, since one record cannot have both sequence numbers at once.
  NTFSProcessor::MakeUnique(refs);
  EXPECT_EQ(refs, (std::vector<uint64_t>{20 | uint64_t{1} << 48, 30 | uint64_t{2} << 48}));
  refs.push_back(30 | uint64_t{3} << 48);
  EXPECT_EQ(CodeOf([&] { NTFSProcessor::MakeUnique(refs); }), resizer::kErrInvalidFileReference);
  NTFSProcessor::FileList list;
  list.Add(40 | uint64_t{1} << 48);
  list.Add(7 | uint64_t{1} << 48);
  // Entries are added out of order, so the list is sorted before it is searched.
  list.Sort();
  EXPECT_TRUE(list.Find(40 | uint64_t{1} << 48));
  EXPECT_FALSE(list.Find(41 | uint64_t{1} << 48));
  // Record 7 is listed with sequence 1. Asking for it with sequence 2 is an error, whereas a
  // record that is not listed at all just gives false.
  EXPECT_EQ(CodeOf([&] { list.Find(7 | uint64_t{2} << 48); }), resizer::kErrInvalidFileReference);
}

// An index header at 0 of `b` with entries of the given (length, flags,
// sub-node VCN) and `allocated` bytes.
std::vector<uint8_t> IndexHeader(std::vector<std::tuple<uint16_t, uint32_t, uint64_t>> entries,
                                 uint32_t allocated, bool subNodes) {
  // Entries are written without a bounds check, so `allocated` has to cover the 16-byte header and
  // all entry lengths: two entries of 24 bytes need exactly 64.
  std::vector<uint8_t> b(allocated);
  uint32_t at = 16;
  for (auto [length, flags, vcn] : entries) {
    Put16(b, at + 8, length);
    Put32(b, at + 12, flags);
    // Flag 1 marks an entry with a sub-node, whose VCN takes the last 8 bytes. Such an entry needs
    // at least 24 bytes, or the VCN would overwrite its 16-byte header. Flag 2 marks the last
    // entry.
    if (flags & 1) Put64(b, at + length - 8, vcn);
    at += length;
  }
  Put32(b, 0, 16);
  Put32(b, 4, at);
  Put32(b, 8, allocated);
  b[12] = subNodes ? 1 : 0;
  return b;
}

TEST(NtfsIndexChecks, HeaderAndEntries) {
  auto p = GeometryOnly();
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    uint32_t allocated;
    uint32_t code;
  } cases[] = {
      {"a leaf with one end entry", IndexHeader({{16, 2, 0}}, 64, false), 64, 0},
      {"sub-nodes at VCN 0 and 8", IndexHeader({{24, 1, 0}, {24, 3, 8}}, 64, true), 64, 0},
      {"sub-node VCN not a multiple", IndexHeader({{24, 1, 3}, {24, 3, 8}}, 64, true), 64,
       resizer::kErrCorruptIndex},
      {"entry flag against the header", IndexHeader({{24, 3, 8}}, 64, false), 64,
       resizer::kErrCorruptIndex},
      {"allocated differs", IndexHeader({{16, 2, 0}}, 64, false), 72, resizer::kErrCorruptIndex},
      {"no last entry", IndexHeader({{16, 0, 0}}, 64, false), 64, resizer::kErrCorruptIndex},
      {"entry shorter than its key", IndexHeader({{16, 2, 0}}, 64, false), 64, 0},
  };
  // The index 6 depends on the order of the table, so a row inserted before the last one means
  // changing this line and the next. The 16-byte entry header plus the 4-byte key needs 20 bytes.
  Put16(cases[6].header, 16 + 0x0A, 4);  // a 4-byte key in a 16-byte entry
  cases[6].code = resizer::kErrCorruptIndex;
  for (const Case& c : cases) {
    uint64_t children = 0;
    const uint32_t code =
        CodeOf([&] { children = p->CheckIndexBuffer(c.header.data(), c.allocated, 8); });
    EXPECT_EQ(code, c.code) << c.what;
    // The number of children is compared only for headers with sub-nodes that pass the check; here
    // that is the row with VCNs 0 and 8, both multiples of the 8 passed in.
    if (c.code == 0 && c.header[12]) {
      EXPECT_EQ(children, 2u) << c.what;
    }
  }
}

}  // namespace
