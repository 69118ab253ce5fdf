// Test support for the XML tests: files over strings that record how they
// were used, a readable dump of element trees, and the xmllint peer.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "file/file.h"
#include "xml/xml_element.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

// An input file over a byte string, delivering at most `chunk` bytes a read.
class StringInput : public i_file {
 public:
  explicit StringInput(std::string bytes, size_t max_chunk = SIZE_MAX)
      : content(std::move(bytes)), chunk(max_chunk) {}
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    reads.push_back(size);
    if (InError()) return;
    if (fail_at_read >= 0 && static_cast<int>(reads.size()) > fail_at_read) {
      SetFileError(kFileReadError, OV_PLACE("Read"));
      return;
    }
    uint64_t n = std::min<uint64_t>({size, chunk, content.size() - position});
    memcpy(buffer, content.data() + position, n);
    position += n;
    count = n;
  }
  std::string content;
  size_t chunk;
  size_t position = 0;
  int fail_at_read = -1;        // reads after this many fail with 0x40001
  std::vector<uint64_t> reads;  // the size asked for by each read
};

// An output file collecting bytes; accepts `limit` bytes in all, then writes short.
class StringOutput : public o_file {
 public:
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    ++writes;
    if (InError()) return;
    uint64_t n = std::min<uint64_t>(size, limit - std::min<uint64_t>(limit, content.size()));
    content.append(static_cast<const char*>(data), n);
    count = n;
  }
  void Flush() override { ++flushes; }
  std::string content;
  uint64_t limit = UINT64_MAX;
  int writes = 0;
  int flushes = 0;
};

// UTF-16 text from UTF-8 source literals.
inline WString W(const std::string& utf8) {
  return Common::FromUtf8(utf8);
}

// A readable form of a tree: name{attr="value",...}["text",child,"text",...]
// with texts and values in UTF-8 and units below 0x20 as \xNN.
inline std::string Quote(const WString& text) {
  std::string out = "\"";
  for (char16_t u : text) {
    if (u < 0x20 || u == '"' || u == '\\' || (u >= 0xD800 && u <= 0xDFFF)) {
      char b[12];
      std::snprintf(b, sizeof b, "\\x%X", static_cast<unsigned>(u));
      out += b;
    } else {
      std::string utf8;
      Common::WideToUtf8(utf8, &u, 1);
      out += utf8;
    }
  }
  return out + "\"";
}

inline std::string Dump(const xml_element& e) {
  std::string out = e.name;
  if (!e.attributes.empty()) {
    out += "{";
    bool first = true;
    for (const auto& [name, value] : e.attributes) {
      if (!first) out += ",";
      first = false;
      out += name + "=" + Quote(value);
    }
    out += "}";
  }
  out += "[";
  for (size_t i = 0; i < e.texts.size(); ++i) {
    if (i > 0) out += "," + (i - 1 < e.children.size() ? Dump(*e.children[i - 1]) : "?") + ",";
    out += Quote(e.texts[i]);
  }
  return out + "]";
}

// Exact structural equality, with the same parent links.
inline bool SameTree(const xml_element& a, const xml_element& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts ||
      a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (a.children[i]->parent != &a || b.children[i]->parent != &b) return false;
    if (!SameTree(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

struct LoadResult {
  bool ok = false;
  uint32_t line = 0;
  uint32_t column = 0;
  xml_holder tree;
  std::string dump() const { return tree ? Dump(*tree) : "(none)"; }
};

inline LoadResult Load(const std::string& bytes, size_t chunk = SIZE_MAX) {
  StringInput in(bytes, chunk);
  LoadResult r;
  r.ok = xml_load(r.tree, in, r.line, r.column);
  return r;
}

inline std::string Save(const xml_holder& tree, uint32_t flags) {
  StringOutput out;
  xml_save(tree, out, flags);
  return out.content;
}

// Runs `xmllint --noout` on the bytes; its exit status, or -1 when it could not run.
inline int Xmllint(const std::string& bytes) {
  char path[] = "/tmp/ov_xml_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  int status = -1;
  if (written) {
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execlp("xmllint", "xmllint", "--noout", path, static_cast<char*>(nullptr));
      _exit(127);
    }
    int rc = 0;
    if (child > 0 && waitpid(child, &rc, 0) == child && WIFEXITED(rc)) status = WEXITSTATUS(rc);
  }
  unlink(path);
  return status;
}
