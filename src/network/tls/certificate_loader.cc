// Certificates from files and directories (see certificate_loader.h).
#include "network/tls/certificate_loader.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "common/error.h"
#include "file/dir.h"
#include "file/dir_iterator.h"
#include "file/file.h"
#include "file/posix_dir.h"
#include "network/tls/ssl_error.h"
#include "network/tls/ssl_utils.h"
#include "network/tls/tls_codes.h"
#include "network/tls/uri.h"

namespace Network {
namespace {

// Owns the stack PEM_X509_INFO_read_bio returns.
struct InfoStack {
  STACK_OF(X509_INFO) * items;
  // Frees the items along with the stack, so whatever outlives the load must be duplicated or
  // given its own reference.
  ~InfoStack() { sk_X509_INFO_pop_free(items, X509_INFO_free); }
};

// True when the certificate's thumbprint matches the fragment's first 40
// characters; a shorter fragment matches nothing.
bool MatchesFragment(X509* certificate, const WString& fragment) {
  // Characters after the 40th are ignored.
  if (fragment.size() < 40) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1 || length != 20) {
    // A failed digest counts as no match, so its errors must not stay queued and turn up under a
    // later failure.
    ERR_clear_error();
    return false;
  }
  char hex[41];
  HexUpper(digest, length, hex);
  // The comparison is exact: a fragment with "a" does not match the digit "A".
  for (size_t i = 0; i < 40; ++i)
    if (fragment[i] != static_cast<unsigned char>(hex[i])) return false;
  return true;
}

// Deletes the raw pointers that the directory calls hand over, also when an exception leaves the
// scope; null is fine.
template <class T>
struct Owned {
  T* object = nullptr;
  ~Owned() { delete object; }
};

}  // namespace

// Certificates appended before a later block throws stay in `out`.
void LoadCertificatesFromFile(ri_file& file, const Uri* uri,
                              std::vector<std::unique_ptr<CertificateObject>>& out) {
  std::shared_ptr<BIO> bio = CreateRiFileBio(file);
  if (!bio) throw Common::Error(kErrTlsFileBio, OV_PLACE("LoadCertificatesFromFile"));
  InfoStack stack{PEM_X509_INFO_read_bio(bio.get(), nullptr, RefusePassPhrase, nullptr)};
  // No PEM block at all (an empty, foreign or cut text) is as much a failure
  // as a block that does not decode.
  if (stack.items == nullptr || sk_X509_INFO_num(stack.items) == 0)
    throw RaiseSslError(Common::Error(kErrTlsPemRead, OV_PLACE("LoadCertificatesFromFile")));
  // Empties the error queue, so that nothing left by parsing is reported with a later failure.
  ERR_clear_error();
  const WString empty;
  const WString& fragment = uri != nullptr ? uri->GetFragment() : empty;
  for (int i = 0; i < sk_X509_INFO_num(stack.items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(stack.items, i);
    // An item may hold only a key or a revocation list; without a certificate there is nothing to
    // wrap.
    if (item == nullptr || item->x509 == nullptr) continue;
    // Comes before the key is looked at, so an encrypted key beside a certificate that wasn't
    // asked for doesn't fail the load.
    if (!fragment.empty() && !MatchesFragment(item->x509, fragment)) continue;
    EVP_PKEY* key = nullptr;
    if (item->x_pkey != nullptr) {
      // A key kept in its encrypted form was not decrypted: no pass phrase is
      // ever asked for.
      if (item->x_pkey->dec_pkey == nullptr || item->enc_data != nullptr)
        throw Common::Error(kErrTlsPemRead, "The private key is encrypted.",
                            OV_PLACE("LoadCertificatesFromFile"));
      key = item->x_pkey->dec_pkey;
      // The stack frees its own reference on return; this one passes to the certificate object.
      EVP_PKEY_up_ref(key);
    }
    X509* copy = X509_dup(item->x509);
    if (copy == nullptr) {
      EVP_PKEY_free(key);
      throw Common::Error(kErrTlsCertDuplicate, OV_PLACE("LoadCertificatesFromFile"));
    }
    out.push_back(CreateCertificateObject(copy, key, uri, 0));
  }
}

// Goes depth first, adding to one shared vector. Each entry has its own try block, so a failure
// inside a subdirectory or file costs only that entry, and what it had already added is kept.
void LoadCertificatesFromDir(i_dir* dir, std::vector<std::unique_ptr<CertificateObject>>& out) {
  if (dir == nullptr) throw Common::Error(kErrTlsMissing, OV_PLACE("LoadCertificatesFromDir"));
  Owned<i_dir::iterator> entries{dir->GetIterator()};
  if (entries.object == nullptr) return;
  for (i_dir::iterator* entry = entries.object; !entry->InError(); entry->Next()) {
    try {
      FileType type = entry->GetFileType();
      if (type == kFileTypeDirectory) {
        Owned<i_dir> sub{dir->OpenDir(entry)};
        if (sub.object != nullptr) LoadCertificatesFromDir(sub.object, out);
        continue;
      }
      // Links to directories, devices, pipes and sockets hold no certificates;
      // opening a pipe could block for good.
      if (type != kFileTypeRegular && type != kFileTypeSymLink) continue;
      const char16_t* name = entry->GetName();
      const char16_t* dir_path = dir->GetPath();
      if (name == nullptr || dir_path == nullptr) continue;
      WString text = u"file:///";
      text += dir_path;
      if (!text.empty() && text.back() != u'/') text += u'/';
      text += name;
      std::unique_ptr<Uri> uri = CreateUri(text);
      Owned<i_file> opened{dir->OpenI(entry, true)};
      // The cast gives null both for a failed open and for an object that isn't an ri_file, and
      // either is skipped.
      if (auto* file = dynamic_cast<ri_file*>(opened.object))
        LoadCertificatesFromFile(*file, uri.get(), out);
    } catch (const Common::Error&) {
      // An unreadable or foreign entry does not spoil the rest of the tree.
    }
  }
  // Skipped entries may have left OpenSSL errors queued, which would otherwise be blamed on the
  // caller's next operation.
  ERR_clear_error();
}

std::unique_ptr<CertIterator<CertificateObject>> EnumCertificatesForFileScheme(const Uri* uri,
                                                                               i_dir& base) {
  if (uri == nullptr)
    throw Common::Error(kErrTlsPemRead, OV_PLACE("EnumCertificatesForFileScheme"));
  if (uri->GetScheme() != u"file")
    throw Common::Error(kErrTlsMissing, OV_PLACE("EnumCertificatesForFileScheme"));
  std::vector<std::unique_ptr<CertificateObject>> found;
  // A local copy, because `last` points into it for the rest of the function.
  const WString path = uri->GetPath();
  const char16_t* last = path.c_str();
  Owned<i_dir> dir{base.OpenDirOfFile(last)};
  if (dir.object != nullptr) {
    // `last` now stands at the final component: "certs/a.pem" leaves "a.pem" to look up, while
    // "certs/" leaves nothing and loads the whole directory.
    if (*last != 0) {
      Owned<i_dir::iterator> entry{dir.object->GetIterator(last)};
      if (entry.object != nullptr && !entry.object->InError()) {
        if (entry.object->GetFileType() == kFileTypeDirectory) {
          Owned<i_dir> sub{dir.object->OpenDir(entry.object)};
          // The URI is not passed on, so a fragment has no effect when the path names a directory.
          if (sub.object != nullptr) LoadCertificatesFromDir(sub.object, found);
        } else {
          Owned<i_file> opened{dir.object->OpenI(entry.object, true)};
          if (!dir.object->InError())
            if (auto* file = dynamic_cast<ri_file*>(opened.object))
              LoadCertificatesFromFile(*file, uri, found);
        }
      }
    } else {
      LoadCertificatesFromDir(dir.object, found);
    }
  }
  // A path that can't be opened or found gives an empty cursor, not an error.
  return CreateCertIterator(std::move(found));
}

std::unique_ptr<CertIterator<CertificateObject>> EnumCertificatesForFileScheme(const Uri* uri) {
  // Both checks come before the current directory is opened, so a bad URI is reported as such even
  // when that open would fail.
  if (uri == nullptr)
    throw Common::Error(kErrTlsPemRead, OV_PLACE("EnumCertificatesForFileScheme"));
  if (uri->GetScheme() != u"file")
    throw Common::Error(kErrTlsMissing, OV_PLACE("EnumCertificatesForFileScheme"));
  std::unique_ptr<posix_dir> current;
  Common::Error e = OpenCurrentDir(current);
  if (!current) throw e;
  return EnumCertificatesForFileScheme(uri, *current);
}

std::unique_ptr<CertificateObject> LoadCertificateFromUri(const Uri* uri) {
  std::unique_ptr<CertIterator<CertificateObject>> all = EnumCertificatesForFileScheme(uri);
  if (!all->IsValid() || all->Current() == nullptr) return nullptr;
  // The first object belongs to the cursor, which is destroyed on return, so the caller gets a
  // clone.
  return all->Current()->Clone();
}

}  // namespace Network
