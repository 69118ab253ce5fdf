// Reading the client certificate and connecting to the account.
#include "tool/storage_setup.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "network/tls/certificate.h"
#include "network/tls/trust_file.h"
#include "storage/client_certificate.h"
#include "tool/commit/commit_record.h"
#include "tool/console.h"
#include "tool/exit_codes.h"
#include "tool/multi_connection_dir.h"

namespace Tool {

namespace {
constexpr int kClientsPerAddress = 2;
}

std::unique_ptr<Common::MemoryFile> ReadStandardInput(std::istream& in) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  while (in.good()) {
    std::string line;
    std::getline(in, line);
    line.push_back('\n');
    Write(*file, line.data(), line.size());
  }
  file->Rewind();
  return file;
}

std::optional<WString> BoxName(const char* argument) {
  WString box;
  if (!Common::Utf8ToWide(box, argument)) return std::nullopt;
  return box;
}

WString MakeUserBoxPath(const WString& box) {
  return box + u"/";
}

WString MakeAdminBoxPath(const WString& brand, const WString& account, const WString& box) {
  return brand + u"#" + account + u"::" + box + u"::";
}

WString AdminBoxPath(const char* brand, const char* account, const WString& box) {
  WString b, a;
  if (!Common::Utf8ToWide(b, brand))
    throw std::invalid_argument("Invalid brand name: it is not valid UTF-8.");
  if (!Common::Utf8ToWide(a, account))
    throw std::invalid_argument("Invalid account name: it is not valid UTF-8.");
  // The parts are told apart only by the first "#" and the "::" after each:
  // a colon inside the account or the box would make one box's files the
  // front of another's ("B" of "B::C"), and a "#" or colon in the brand
  // another account's. The storage path is taken apart at "/" ("." and ".."
  // dropped), so a "/" would make "0/" or "x/../0" the brand "0" for the
  // storage and another box for the commit records and lock.
  if (b.find_first_of(u"#:/") != WString::npos) throw std::invalid_argument("Invalid brand name.");
  if (a.find_first_of(u":/") != WString::npos) throw std::invalid_argument("Invalid account name.");
  if (box.find(u':') != WString::npos) throw std::invalid_argument("Invalid box name.");
  // Every full name begins with the brand, and the names that begin with
  // the staging folder's are staged names, which runs remove once the run
  // that made them is gone.
  const WString staging = Common::FoldStorageName(std::u16string_view(kStagingDirName));
  if (Common::FoldStorageName(b).starts_with(staging))
    throw std::invalid_argument("Invalid brand name.");
  return MakeAdminBoxPath(b, a, box);
}

QStorage::ClientInfo ClientIdentity(const Network::CertificateObject& certificate) {
  try {
    return QStorage::ParseCert(certificate);
  } catch (const Common::Error& e) {
    if (e.Code() != kFileNotSupported) throw;
    // The storage client's "not supported" says nothing of the
    // certificate: the line names what its subject lacks.
    const WString subject = certificate.GetSubject();
    WString common_name = QStorage::SubjectField(subject, u"CN");
    if (common_name.empty()) common_name = QStorage::SubjectField(subject, u"commonName");
    const WString text =
        common_name.empty()
            ? u"The client certificate's subject " + subject +
                  u" has no common name (CN), which names the client"
            : u"The client certificate's common name " + common_name +
                  u" names no client: the brand before its \"#\" must be a number from 1 to "
                  u"9999";
    // The storage client's record says no more than "not supported": the
    // trace log keeps it, the reason line says what the subject lacks.
    Common::TraceError(4, e);
    throw Common::Error(kErrCertificateSubject, text.c_str(), OV_PLACE("ConnectToStorage"));
  }
}

std::pair<std::unique_ptr<rio_dir>, WString> ConnectToStorage(char** argv, std::istream& in,
                                                              const Timings& timings,
                                                              const Console& console) {
  std::unique_ptr<Network::CertificateObject> certificate;
  {
    std::unique_ptr<Common::MemoryFile> text = ReadStandardInput(in);
    certificate = QStorage::LoadCertificate(*text);
  }
  const std::optional<WString> name = BoxName(argv[11]);
  if (!name) throw std::invalid_argument(kBoxNotUtf8);
  const QStorage::ClientInfo identity = ClientIdentity(*certificate);
  const WString box =
      identity.admin ? AdminBoxPath(argv[7], argv[9], *name) : MakeUserBoxPath(*name);
  // A CA file that cannot be used would fail every connection alike, as a
  // failed connection: it is named before the first.
  if (Common::Error e = Network::CheckTrustFile()) throw e;
  uint16_t port = 0;
  std::istringstream(argv[5]) >> port;
  const std::string server = argv[3];
  std::unique_ptr<rio_dir> root = CreateMultiConnectionDir(
      server, port, identity, std::move(certificate), kClientsPerAddress, timings, console.err);
  return {std::move(root), box};
}

}  // namespace Tool
