// The element parser of text XML and the entry that tells text and binary
// XML apart.
#include "xml/xml_reader.h"

#include "xml/bxml_reader.h"
#include "xml/xml_tokenizer.h"

namespace {

// Parses the rest of element `e`, whose start tag was the previous token;
// `depth` is its nesting level (1 for the root).
bool xml_parse_element(xml_element* e, xml_tokenizer& t, uint32_t depth) {
  for (;;) {
    switch (t.kind()) {
      case xt_empty_tag_close:
        t.Next();
        return true;
      case xt_attribute_name: {
        std::string attribute = t.name();
        // Refusing a repeated name also means the appending below starts from an empty value.
        if (e->attributes.count(attribute) != 0) return false;
        t.Next();
        if (t.kind() != xt_attribute_value) return false;
        t.Next();
        // The entry exists before any text arrives, so an empty value is still stored. Values come
        // in pieces: x&amp;y arrives as "x", "&" and "y" and is joined to "x&y".
        WString& value = e->attributes[attribute];
        while (t.kind() == xt_text) {
          value += t.text();
          t.Next();
        }
        continue;
      }
      case xt_tag_close:
        t.Next();
        for (;;) {
          switch (t.kind()) {
            case xt_text:
              // InsertChild adds a slot behind each child, so text after the first child lands in
              // slot 1.
              e->texts.back() += t.text();
              t.Next();
              break;
            case xt_start_tag: {
              // The root is level 1, so level 256 is accepted and a child of it is refused before
              // being inserted.
              if (depth >= kXmlMaxDepth) return false;
              xml_element* child =
                  e->InsertChild(xml_element::kEnd, std::make_unique<xml_element>(t.name()));
              t.Next();
              if (!xml_parse_element(child, t, depth + 1)) return false;
              break;
            }
            case xt_end_tag:
              // Compared before Next, which clears the name.
              if (t.name() != e->name) return false;
              t.Next();
              if (t.kind() != xt_tag_close) return false;
              t.Next();
              return true;
            default:
              return false;
          }
        }
      default:
        return false;
    }
  }
}

}  // namespace

bool xml_load(xml_holder& holder, i_file& file, uint32_t& line, uint32_t& column) {
  holder.reset();
  xml_tokenizer t(file);
  bool ok = false;
  if (t.kind() == xt_binary_magic) {
    binary_reader events(holder);
    ok = bxml_read(file, events);
    line = 1;
    column = 1;
    return ok;
  }
  if (t.kind() == xt_start_tag) {
    holder = std::make_unique<xml_element>(t.name());
    t.Next();
    // Only white space, comments and processing instructions may follow the root, as they yield no
    // token. The tokenizer takes a read of zero bytes as the end, so InError is needed to tell a
    // failed read from a finished file.
    ok = xml_parse_element(holder.get(), t, 1) && t.kind() == xt_end && !file.InError();
  }
  line = t.line();
  column = t.column();
  return ok;
}
