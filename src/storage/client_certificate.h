// The client certificate: loading it with its private key from PEM text,
// and reading from its subject who the client is (brand, user, subaccount,
// e-mail address, administrator or not), which decides the storage root and
// the layout of storage paths.
#pragma once

#include <memory>

#include "common/wstring.h"
#include "storage/client_settings.h"

class ri_file;

namespace Network {
class CertificateObject;
}

namespace QStorage {

// The first certificate and the first private key of the PEM text, in either
// order. Throws 0x303EB (kErrTlsFileBio) when the text holds no certificate or the key does
// not belong to it, 0x303F0 (kErrTlsNoPrivateKey) when it holds no usable key (an encrypted key is
// refused, never prompted for).
std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file& file);

// The value of the field `key` in a one-line subject ("/O=Org/CN=value"):
// after the first "key=", up to the next "," or, without one, the next "/";
// empty when the key is absent.
WString SubjectField(const WString& subject, const WString& key);

// The identity in the certificate's subject. Throws 0x4000E (kFileNotSupported) "The operation
// is not supported." for a subject without a common name and for a brand
// that is not a number from 1 to 9999.
ClientInfo ParseCert(const Network::CertificateObject& certificate);

}  // namespace QStorage
