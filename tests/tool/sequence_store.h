// The judge of the randomized transfer sequences: the simulator's store read
// from its directory, seen as the user sees a box (its archives, each an
// image and the journal its kind letter names), and the commit records it
// holds. Everything here is read from the store's files and from what the
// uploads sent, with a case folding of its own, so that a rule the tool gets
// wrong cannot be shared by its judge.
#pragma once

#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sequence_test {

namespace fs = std::filesystem;

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// `text` (UTF-8) with each character replaced by its simple case folding,
// as the storage compares names; bytes that are no character stay.
inline std::string Fold(const std::string& text) {
  std::string folded;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      folded.append(text, static_cast<size_t>(start), static_cast<size_t>(at - start));
      continue;
    }
    uint8_t out[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(out, n, u_foldCase(c, U_FOLD_CASE_DEFAULT));
    folded.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  }
  return folded;
}

// True when `name` ends with `end` for the storage (`end` is ASCII).
inline bool EndsFolded(const std::string& name, const std::string& end) {
  return name.size() >= end.size() && Fold(name.substr(name.size() - end.size())) == end;
}

// The archive a member name belongs to, folded: "X.ybk" for the image
// "X.ybk" and the journals "X.ybk.jrnl" and "X.ybk.meta"; empty for others.
inline std::string ArchiveKey(const std::string& name) {
  if (EndsFolded(name, ".ybk")) return Fold(name);
  if (EndsFolded(name, ".ybk.jrnl") || EndsFolded(name, ".ybk.meta"))
    return Fold(name.substr(0, name.size() - 5));
  return std::string();
}

// The journal suffix an image's kind letter names (the letter before
// ".ybk": D a disk backup, F a file backup); empty for any other letter.
inline std::string JournalSuffixOf(const std::string& image) {
  if (image.size() < 5) return std::string();
  const char kind = image[image.size() - 5];
  return kind == 'D' ? ".jrnl" : kind == 'F' ? ".meta" : "";
}

// True when `journal` is the journal its own name's kind letter names.
inline bool IsKindJournal(const std::string& journal) {
  if (journal.size() < 10) return false;
  const std::string image = journal.substr(0, journal.size() - 5);
  const std::string suffix = JournalSuffixOf(image);
  return !suffix.empty() && EndsFolded(journal, suffix);
}

// One file of the store.
struct StoredFile {
  std::string suffix;  // the box, or ".ovtmp"
  std::string name;
  std::string sha;  // SHA-256 of its bytes, hexadecimal
};

inline constexpr char kStaging[] = ".ovtmp";

// The box of an administrator's full name "brand#account::box::file": its
// front up to and with the "::" after the box (brand, account and box hold
// no colon). Empty for other names.
inline std::string AdminBoxOf(const std::string& name) {
  const size_t hash = name.find('#');
  if (hash == std::string::npos) return std::string();
  const size_t account_end = name.find("::", hash);
  if (account_end == std::string::npos) return std::string();
  const size_t box_end = name.find("::", account_end + 2);
  if (box_end == std::string::npos) return std::string();
  return name.substr(0, box_end + 2);
}

// The store directory's files ("<stem>.meta" names a file in hexadecimal,
// "<stem>.data" holds its bytes). An administrator's files are stored by
// full name alone: "brand#account::box::file" is read as the file of the box
// "brand#account::box::", and a staged name ".ovtmp" + name as the staging
// directory's name, as for a user's box.
inline std::vector<StoredFile> ReadStore(const fs::path& dir) {
  auto unhex = [](const std::string& hex) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return text;
  };
  std::vector<StoredFile> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::path path = entry.path();
    if (path.extension() != ".meta") continue;
    std::ifstream meta_in(path, std::ios::binary);
    StoredFile file;
    // A line a field: an empty suffix (an administrator's file) has no value.
    for (std::string line; std::getline(meta_in, line);) {
      std::istringstream words(line);
      std::string tag, value;
      words >> tag >> value;
      if (tag == "name") file.name = unhex(value);
      if (tag == "suffix") file.suffix = unhex(value);
    }
    if (file.suffix.empty() && file.name.rfind(kStaging, 0) == 0) {
      file.suffix = kStaging;
      file.name = file.name.substr(sizeof kStaging - 1);
    } else if (const std::string box = AdminBoxOf(file.name); file.suffix.empty() && !box.empty()) {
      file.suffix = box;
      file.name = file.name.substr(box.size());
    }
    std::ifstream data_in(path.replace_extension(".data"), std::ios::binary);
    std::ostringstream bytes;
    bytes << data_in.rdbuf();
    file.sha = Sha256Hex(bytes.str());
    files.push_back(std::move(file));
  }
  return files;
}

// A commit record of the staging directory: token ".ovcommit." box "."
// archive, box and archive as 16-bit units in hexadecimal (a user's box
// path with its trailing "/", an administrator's "brand#account::box::").
struct Record {
  std::string name, token;
  std::string box;      // folded, a user's without the trailing "/"
  std::string archive;  // folded; empty for a record that names none
};

// The text whose 16-bit units `hex` gives, four digits each, as UTF-8.
inline std::optional<std::string> FromUnitHex(const std::string& hex) {
  if (hex.empty() || hex.size() % 4 != 0) return std::nullopt;
  std::u16string units;
  for (size_t at = 0; at < hex.size(); at += 4) {
    char16_t unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = hex[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      unit = static_cast<char16_t>((unit << 4) | digit);
    }
    units.push_back(unit);
  }
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    UChar32 c = units[i];
    if (U16_IS_LEAD(c) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1]))
      c = U16_GET_SUPPLEMENTARY(c, units[++i]);
    uint8_t out[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(out, n, c);
    text.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  }
  return text;
}

inline std::vector<Record> RecordsOf(const std::vector<StoredFile>& store) {
  std::vector<Record> records;
  for (const StoredFile& f : store) {
    if (f.suffix != kStaging) continue;
    const size_t at = f.name.find(".ovcommit.");
    if (at == std::string::npos) continue;
    Record r{f.name, f.name.substr(0, at), "", ""};
    const std::string rest = f.name.substr(at + 10);
    const size_t dot = rest.find('.');
    const auto box = FromUnitHex(rest.substr(0, dot));
    if (box)
      r.box = Fold(!box->empty() && box->back() == '/' ? box->substr(0, box->size() - 1) : *box);
    if (dot != std::string::npos) {
      const auto archive = FromUnitHex(rest.substr(dot + 1));
      if (archive) r.archive = Fold(*archive);
    }
    records.push_back(r);
  }
  return records;
}

// True when a record of `records` concerns the archive `key` of the box
// `box` (both folded): it names both, or it names the box and no archive.
inline bool RecordStandsFor(const std::vector<Record>& records, const std::string& box,
                            const std::string& key) {
  for (const Record& r : records)
    if (r.box == box && (r.archive.empty() || r.archive == key)) return true;
  return false;
}

// True when the staging directory holds `name` (compared folded).
inline bool StagingHolds(const std::vector<StoredFile>& store, const std::string& name) {
  for (const StoredFile& f : store)
    if (f.suffix == kStaging && Fold(f.name) == Fold(name)) return true;
  return false;
}

// One archive of a box as the store holds it.
struct ArchiveView {
  std::string imageName;             // as stored
  std::optional<std::string> image;  // SHA-256 of the image
  // The journal of the image's kind, when the box holds the image and it.
  std::optional<std::string> journal;
  // Journals by their stored name: every journal of the archive, of
  // either suffix.
  std::map<std::string, std::string> journals;
};

// The archives of the box `box` (folded), by folded archive name.
inline std::map<std::string, ArchiveView> BoxView(const std::vector<StoredFile>& store,
                                                  const std::string& box) {
  std::map<std::string, ArchiveView> view;
  for (const StoredFile& f : store) {
    if (f.suffix == kStaging || Fold(f.suffix) != box) continue;
    const std::string key = ArchiveKey(f.name);
    if (key.empty()) continue;
    if (EndsFolded(f.name, ".ybk")) {
      view[key].imageName = f.name;
      view[key].image = f.sha;
    } else {
      view[key].journals[f.name] = f.sha;
    }
  }
  for (auto& [key, archive] : view) {
    if (!archive.image) continue;
    const std::string suffix = JournalSuffixOf(archive.imageName);
    for (const auto& [name, sha] : archive.journals)
      if (!suffix.empty() && EndsFolded(name, suffix)) archive.journal = sha;
  }
  return view;
}

// Every box the store holds files in, folded.
inline std::set<std::string> Boxes(const std::vector<StoredFile>& store) {
  std::set<std::string> boxes;
  for (const StoredFile& f : store)
    if (f.suffix != kStaging) boxes.insert(Fold(f.suffix));
  return boxes;
}

// An upload's pair, as SHA-256 of image and journal.
using Pair = std::pair<std::string, std::string>;

// True when the archive is one upload's pair whole.
inline bool IsWhole(const ArchiveView& a, const std::set<Pair>& sent) {
  return a.image && a.journal && sent.count(Pair{*a.image, *a.journal}) != 0;
}

// True when the archive holds a journal of the other suffix than its
// image's kind names (another writer's), or journals only.
inline bool HasStrayJournal(const ArchiveView& a) {
  if (!a.image) return !a.journals.empty();
  const std::string suffix = JournalSuffixOf(a.imageName);
  for (const auto& [name, sha] : a.journals)
    if (suffix.empty() || !EndsFolded(name, suffix)) return true;
  return false;
}

}  // namespace sequence_test
