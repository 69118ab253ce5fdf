// Text XML output: escaping, CDATA, comment elements and the layout of
// texts around children.
#include "xml/xml_writer.h"

#include "xml/bxml_writer.h"
#include "xml/xml_utf8.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
constexpr char kCommentName[] = "!--";

void WriteText(o_file& file, const std::string& bytes) {
  if (!bytes.empty() && !file.InError()) Write(file, bytes.data(), bytes.size());
}

// Characters that can never stand raw in XML 1.0 text.
bool IsUnwritable(const xml_utf8::Char& c) {
  return c.lone || c.code_point == 0xFFFE || c.code_point == 0xFFFF;
}

// A CDATA section keeps line feeds readable; it is used only where it reads
// back unchanged: a line feed present, no "]]>", no carriage return or other
// control but tab and line feed, nothing unwritable.
bool FitsCData(const WString& text) {
  bool line_feed = false;
  for (size_t i = 0; i < text.size();) {
    xml_utf8::Char c = xml_utf8::Next(text, i);
    if (c.code_point == '\n') {
      line_feed = true;
      continue;
    }
    if (c.code_point == '\t') continue;
    if (c.code_point < 0x20 || IsUnwritable(c)) return false;
  }
  return line_feed && text.find(u"]]>") == WString::npos;
}

void AppendReference(std::string& out, uint32_t code_point) {
  out += "&#";
  out += std::to_string(code_point);
  out += ';';
}

// The comment element: its first text slot between "<!-- " and " -->",
// with no "--" inside.
void AppendComment(std::string& buffer, const xml_element& e) {
  buffer += ' ';
  const WString& text = e.texts.empty() ? WString() : e.texts[0];
  for (size_t i = 0; i < text.size();) {
    xml_utf8::Char c = xml_utf8::Next(text, i);
    if (c.code_point == '\n') {
      buffer += "\r\n";
    } else if (c.code_point == '-') {
      if (buffer.back() == '-') buffer += "\xE2\x80\x8B";  // U+200B between the dashes
      buffer += '-';
    } else if (IsUnwritable(c)) {
      buffer += "\xEF\xBF\xBD";
    } else {
      xml_utf8::AppendUtf8(buffer, c.code_point);
    }
  }
  buffer += " -->";
}

}  // namespace

void xml_escape(std::string& out, const WString& text, bool attribute_mode) {
  if (!attribute_mode && FitsCData(text)) {
    out += "<![CDATA[";
    for (size_t i = 0; i < text.size();) {
      xml_utf8::Char c = xml_utf8::Next(text, i);
      if (c.code_point == '\n')
        out += "\r\n";
      else
        xml_utf8::AppendUtf8(out, c.code_point);
    }
    out += "]]>";
    return;
  }
  bool previous_raw_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t first = i;
    xml_utf8::Char c = xml_utf8::Next(text, i);
    bool raw_space = false;
    if (c.code_point == ' ') {
      // Raw only where the reader keeps it: inside the text, not doubled.
      raw_space = !previous_raw_space && first != 0 && i != text.size();
      if (raw_space)
        out += ' ';
      else
        out += "&#32;";
    } else if (c.code_point < 0x21 || IsUnwritable(c)) {
      AppendReference(out, c.code_point);
    } else if (c.code_point == '<') {
      out += "&lt;";
    } else if (c.code_point == '&') {
      out += "&amp;";
    } else if (c.code_point == '"' && attribute_mode) {
      out += "&quot;";
    } else if (c.code_point == '>' && !attribute_mode && first >= 2 && text[first - 1] == u']' &&
               text[first - 2] == u']') {
      out += "&gt;";  // "]]>" may not stand in character data
    } else {
      xml_utf8::AppendUtf8(out, c.code_point);
    }
    previous_raw_space = raw_space;
  }
}

void xml_write_element(const xml_element& e, o_file& file, int level) {
  std::string buffer = "<" + e.name;
  if (e.name == kCommentName) {
    AppendComment(buffer, e);
    WriteText(file, buffer);
    return;
  }
  for (const auto& [name, value] : e.attributes) {
    buffer += ' ';
    buffer += name;
    buffer += "=\"";
    xml_escape(buffer, value, true);
    buffer += '"';
  }
  if (e.children.empty() && (e.texts.empty() || e.texts[0].empty())) {
    buffer += " />";
    WriteText(file, buffer);
    return;
  }
  buffer += '>';
  const std::string indent = level >= 0 ? std::string(static_cast<size_t>(level) + 1, '\t') : "";
  const size_t children = e.children.size();
  for (size_t i = 0; i <= children; ++i) {
    const bool last = i == children;
    bool line_break = level >= 0;
    WString text = i < e.texts.size() ? e.texts[i] : WString();
    // A trailing space before a child becomes a line break, which the reader
    // reads as one space. Not for a lone space right after the start tag:
    // there the reader drops the line break, so it is written as a reference.
    if (!last && !text.empty() && text.back() == u' ' && !(i == 0 && text.size() == 1)) {
      text.pop_back();
      line_break = true;
    }
    if (!text.empty()) {
      if (i > 0 && text.size() >= 2 && text[0] == u' ') {
        text.erase(0, 1);  // the line break after the child stands for it
        buffer += "\r\n";
        buffer += indent;
      } else if (level >= 0) {
        buffer += "\r\n";
        buffer += indent;
      }
      xml_escape(buffer, text, false);
    }
    if (line_break) {
      buffer += "\r\n";
      if (last) break;
      buffer += indent;
    } else if (last) {
      break;
    }
    WriteText(file, buffer);
    buffer.clear();
    xml_write_element(*e.children[i], file, level >= 0 ? level + 1 : -1);
  }
  if (level > 0) buffer.append(static_cast<size_t>(level), '\t');
  buffer += "</";
  buffer += e.name;
  buffer += '>';
  WriteText(file, buffer);
}

void xml_save(const xml_holder& holder, o_file& file, uint32_t flags) {
  if (!holder) return;
  if (flags & kXmlBinary) {
    bxml_write(holder, file);
    file.Flush();
    return;
  }
  if (flags & kXmlByteOrderMark) WriteText(file, kByteOrderMark);
  if (!(flags & kXmlNoDeclaration)) WriteText(file, kDeclaration);
  xml_write_element(*holder, file, (flags & kXmlIndent) ? 0 : -1);
  WriteText(file, "\r\n");
  file.Flush();
}
