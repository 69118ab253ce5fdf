// Listings of the simulator: which path layout a client uses, and the keys
// under which a GetFileInfoList reply names the stored files.
//
// The layout follows the client certificate as the client's identity rules
// read it: the common name "Web access client" is an administrator; a common
// name "brand#user[::subaccount]" with a brand from 1 to 9999 and no
// unstructuredName is an enterprise user; everyone else is a consumer. The
// --layout option can fix it instead.
//
// Listing keys (the choice is the simulator's; see main.cc), for a file
// stored under (name, suffix):
//   consumer:   "name::suffix"
//   enterprise: "suffix::name"
//   admin:      "name", or "name::suffix" when the suffix is not empty
// A listing for a prefix P holds every file whose key starts with P, as the
// storage compares names (Common::StorageNamePrefixEnd, by the one folding
// the tool and the store compare by too), named by the rest of its key
// after P; a file whose rest is empty is left out.
// So an enterprise root listing (P empty) yields "box::file" keys and a box
// listing (P "box::") yields "file" keys; an administrator's listing of
// "brand#user::box::" yields the file names inside that box.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "store.h"

namespace GatewaySim {

enum class Layout { kAuto, kConsumer, kEnterprise, kAdmin };

// "auto", "consumer", "enterprise", "admin".
bool LayoutFromName(const std::string& name, Layout* layout);
const char* LayoutName(Layout layout);

// A field of a one-line certificate subject (/O=x/CN=y) by its key: the text
// after the first "K=" up to the next "," or else "/", or the end.
std::string SubjectField(const std::string& subject, const std::string& key);
// The layout a client certificate subject selects.
Layout LayoutOfSubject(const std::string& subject);

std::string ListingKey(Layout layout, const FileKey& key);

// The entries of a listing for the prefix: listed name -> stored file. When
// two files give the same listed name, the first in store order wins, so a
// reply never names one key twice.
std::map<std::string, FileKey> ListFiles(Layout layout, Store& store, const std::string& prefix);

}  // namespace GatewaySim
