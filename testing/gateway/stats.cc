// Counters and request log.
#include "stats.h"

#include <cerrno>
#include <cstring>

#include "wire.h"

namespace GatewaySim {

// Keeps the counters and the log under one mutex, so that lines and counts from different
// connection threads do not mix. Open runs first and seeds the counters; from then on each
// counting call changes its counter, rewrites the whole statistics file and returns or logs while
// still holding the lock. Text from outside passes through the escaping below before it is written
// to the statistics file.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

Stats::~Stats() {
  if (log_) std::fclose(log_);
}

bool Stats::Open(const std::string& stats_path, const std::string& log_path, std::string* error) {
  stats_path_ = stats_path;
  // Seeding with zero makes a method show up in the statistics before its first request.
  for (size_t i = 0; i < kMethodCount; ++i) {
    per_method_[MethodName(static_cast<uint64_t>(AllMethods()[i]))] = 0;
  }
  per_method_["Unknown"] = 0;
  if (!log_path.empty()) {
    log_ = std::fopen(log_path.c_str(), "ae");
    if (!log_) {
      *error = "cannot open the log " + log_path + ": " + std::strerror(errno);
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Written at once, so a reader finds the file, with zero counts, before the first connection.
  WriteStatsLocked();
  return true;
}

void Stats::WriteStatsLocked() {
  if (stats_path_.empty()) return;
  std::string text;
  text += "connections=" + std::to_string(connections_) + "\n";
  text += "tls_ok=" + std::to_string(tls_ok_) + "\n";
  text += "tls_failed=" + std::to_string(tls_failed_) + "\n";
  text += "handshakes=" + std::to_string(per_method_["Handshake"]) + "\n";
  text += "requests=" + std::to_string(requests_) + "\n";
  text += "violations=" + std::to_string(violations_) + "\n";
  for (const auto& [name, count] : per_method_) {
    text += "method." + name + "=" + std::to_string(count) + "\n";
  }
  text += "last_sni=" + Escape(last_sni_) + "\n";
  text += "last_subject=" + Escape(last_subject_) + "\n";
  // Written aside and renamed, so a reader never sees half a file.
  std::string tmp = stats_path_ + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close comes first in the expression so that it happens even after a short write. It also
  // flushes, so its failure counts too; in either case the rename is skipped and the previous
  // statistics stay in place.
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::rename(tmp.c_str(), stats_path_.c_str());
}

uint64_t Stats::BeginConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++connections_;
  WriteStatsLocked();
  // Read under the same lock as the increment, so no two connections get the same number.
  return connections_;
}

void Stats::TlsResult(uint64_t conn, bool ok, const std::string& sni, const std::string& subject,
                      const std::string& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ok) {
    ++tls_ok_;
    last_sni_ = sni;
    last_subject_ = subject;
  } else {
    ++tls_failed_;
  }
  WriteStatsLocked();
  if (log_) {
    if (ok) {
      std::fprintf(log_, "conn=%llu tls sni=\"%s\" subject=\"%s\"\n",
                   static_cast<unsigned long long>(conn), Escape(sni).c_str(),
                   Escape(subject).c_str());
    } else {
      std::fprintf(log_, "conn=%llu tls-failed reason=\"%s\"\n",
                   static_cast<unsigned long long>(conn), Escape(failure).c_str());
    }
    // Flushed per line, so a test can read the entry while the simulator is still running.
    std::fflush(log_);
  }
}

uint64_t Stats::CountRequest(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_;
  uint64_t nth = ++per_method_[method];
  WriteStatsLocked();
  return nth;
}

void Stats::CountViolation(uint64_t conn, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++violations_;
  WriteStatsLocked();
  if (log_) {
    std::fprintf(log_, "conn=%llu violation reason=\"%s\"\n", static_cast<unsigned long long>(conn),
                 Escape(why).c_str());
    std::fflush(log_);
  }
}

void Stats::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!log_) return;
  std::fputs(line.c_str(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
}

}  // namespace GatewaySim
