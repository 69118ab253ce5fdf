// PEM text in memory for the TLS and storage tests: a memory file holding
// the text, as the certificate loaders read it, and a certificate object
// with its key read from such a text as a client's bundle is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "file/memory_file.h"
#include "network/tls/certificate_loader.h"

namespace testing_tls {

inline std::unique_ptr<Common::MemoryFile> MemoryFileOf(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  uint64_t count = 0;
  file->Write(text.data(), text.size(), count);
  file->Seek(0);
  return file;
}

inline std::shared_ptr<Network::CertificateObject> CertificateFromPem(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file = MemoryFileOf(text);
  std::vector<std::unique_ptr<Network::CertificateObject>> out;
  Network::LoadCertificatesFromFile(*file, nullptr, out);
  return std::shared_ptr<Network::CertificateObject>(std::move(out.at(0)));
}

}  // namespace testing_tls
