// The byte layout of the packed online stream: the logical content of every
// local backup archive the tool reads or writes. One stream carries the
// three parts the online storage keeps apart, then a binary XML trailer
// with the sizes of the last two, then a fixed tail:
//
//   image            [0, S - J - M - T - 84)
//   journal          J bytes
//   online metadata  M bytes
//   trailer          T bytes: one binary XML element named kTrailerIdentifier
//                    with the attributes "JournalSize" (J) and
//                    "OnlineMetaSize" (M) in decimal
//   tail             84 bytes:
//                      0  4   T, unsigned 32-bit little-endian
//                      4  16  format mark, a GUID in binary form
//                      20 64  SHA-512 of everything written before the digest
//
// The parts follow each other without gaps. A GUID in binary form is its
// first group as a 32-bit number and its second and third groups as 16-bit
// numbers, all three little-endian, then the eight bytes of the last two
// groups in the order written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wstring.h"

namespace Backup::Online {

inline constexpr int64_t kTailSize = 84;
inline constexpr size_t kTailTrailerLengthOffset = 0;
inline constexpr size_t kTrailerLengthSize = 4;
inline constexpr size_t kTailMarkOffset = 4;
inline constexpr size_t kMarkSize = 16;
inline constexpr size_t kTailDigestOffset = 20;
inline constexpr size_t kDigestSize = 64;

// The name of the trailer's element.
inline constexpr char kTrailerIdentifier[] = "927C1CC5-C40D-4EB8-9DA1-00763E629CD2";
// The trailer's attributes.
inline constexpr char16_t kJournalSizeName[] = u"JournalSize";
inline constexpr char16_t kOnlineMetaSizeName[] = u"OnlineMetaSize";

// Format marks: the journal stream of the download direction, which is the
// only one the tool writes, and the general journal stream.
inline constexpr char kVsdJournalMark[] = "A82F1EED-F7E9-49E2-AE1E-D7C1C8D79E7E";
inline constexpr char kJournalMark[] = "525E2354-3A45-4E0A-B4EE-517B803B25BD";

// The binary form of a GUID given in text form; all zero when the text is
// not a GUID.
std::array<unsigned char, kMarkSize> GuidBytes(const char* text);

// The narrow name of a trailer attribute: the low byte of each unit, up to
// the first zero unit.
std::string TrailerAttributeName(const WString& name);

}  // namespace Backup::Online
