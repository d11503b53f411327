// What an SVG names outside itself (svg.h): the file read as librsvg's XML parser and CSS
// parser read it, so that what they would follow is found however it is written (an entity
// whose text holds the markup, a character reference, a CSS escape), and what they would not
// (a comment, text, a hyperlink, a string in a style) passes. librsvg is given no base to
// resolve a reference against, so it follows none of them either way; refusing them says so
// plainly instead of drawing a picture with parts missing.
//
// Followed, where they lead outside the file ("#id" and data: do not):
//   - href and xlink:href on any element but a hyperlink (<a>): image, use, feImage, patterns,
//     gradients, text paths;
//   - url() in CSS (style attributes, presentation attributes, <style> elements) and @import;
//   - the href of an xml-stylesheet processing instruction;
//   - XInclude (an include element in its namespace);
//   - an external entity or parameter entity that is used, and an href given as a default in
//     the document type declaration.
// Not followed, and passed over: the document type's own external subset (the usual editor
// prologue names the SVG 1.1 DTD), comments, text, strings in CSS.
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/svg.h"

namespace picture {
namespace detail {

namespace {

const char kSvgNamespace[] = "http://www.w3.org/2000/svg";
const char kXIncludeNamespace[] = "http://www.w3.org/2001/XInclude";

// Entities expand to no more than this in all: a file of nested entities made to expand to
// terabytes is refused as such (libxml2 refuses it too) without being expanded.
constexpr std::size_t kMaxExpanded = std::size_t{16} << 20;
constexpr int kMaxDepth = 40;

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A reference that stays inside the file.
bool inside(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && space(value[i])) i++;
  return value.compare(i, 1, "#") == 0 || lower(value.substr(i, 5)) == "data:";
}

std::string shown(std::string value) {
  if (value.size() > 60) value = value.substr(0, 57) + "...";
  return "'" + printable(value) + "'";
}

void append_utf8(std::string& out, unsigned long point) {
  if (point > 0x10FFFF) point = 0xFFFD;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// A character reference "#65" or "#x41" (what lies between '&' and ';') as UTF-8, or false.
bool character(const std::string& name, std::string& out) {
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x';
  const std::string digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  unsigned long point = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
                  : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                        : -1;
    if (d < 0) return false;
    point = point * (hex ? 16 : 10) + static_cast<unsigned long>(d);
  }
  append_utf8(out, point);
  return true;
}

const char* predefined(const std::string& name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return nullptr;
}

// CSS as librsvg's parser tokenizes it: comments and strings are no references; names are read
// with their escapes ("\75 rl" is "url", "@\69mport" is "@import").
class Css {
 public:
  explicit Css(const std::string& text) : t_(text) {}

  // The first reference outside the file: "a url('x')" or "an @import", else "".
  std::string outside() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
        const std::size_t end = t_.find("*/", i_ + 2);
        i_ = end == std::string::npos ? t_.size() : end + 2;
      } else if (c == '"' || c == '\'') {
        string(c);
      } else if (c == '@') {
        i_++;
        if (starts_name() && lower(name()) == "import") return "an @import";
      } else if (starts_name()) {
        const std::string word = lower(name());
        if (i_ < t_.size() && t_[i_] == '(' && word == "url") {
          i_++;
          const std::string value = url();
          if (!inside(value)) return "a url(" + shown(value) + ")";
        }
      } else {
        i_++;
      }
    }
    return "";
  }

 private:
  bool escape_at(std::size_t at) const {
    return at + 1 < t_.size() && t_[at] == '\\' && t_[at + 1] != '\n' && t_[at + 1] != '\r';
  }
  static bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  bool starts_name() const {
    if (i_ >= t_.size()) return false;
    if (escape_at(i_)) return true;
    const char c = t_[i_];
    if (c == '-') return i_ + 1 < t_.size() && (name_char(t_[i_ + 1]) || escape_at(i_ + 1));
    return name_char(c) && !std::isdigit(static_cast<unsigned char>(c));
  }
  // One escape after its backslash: up to six hex digits and one white space, or a character.
  void escaped(std::string& out) {
    i_++;  // the backslash
    std::size_t n = 0;
    unsigned long point = 0;
    while (n < 6 && i_ < t_.size() && std::isxdigit(static_cast<unsigned char>(t_[i_]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t_[i_])));
      point = point * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c))
                                                          ? c - '0'
                                                          : c - 'a' + 10);
      i_++, n++;
    }
    if (n > 0) {
      if (i_ < t_.size() && space(t_[i_])) i_++;
      append_utf8(out, point == 0 ? 0xFFFD : point);
    } else if (i_ < t_.size()) {
      out += t_[i_++];
    }
  }
  std::string name() {
    std::string out;
    while (i_ < t_.size()) {
      if (escape_at(i_)) {
        escaped(out);
      } else if (name_char(t_[i_])) {
        out += t_[i_++];
      } else {
        break;
      }
    }
    return out;
  }
  std::string string(char quote) {
    std::string out;
    for (i_++; i_ < t_.size() && t_[i_] != quote && t_[i_] != '\n';) {
      if (t_[i_] == '\\' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') {
        i_ += 2;  // a line continued
      } else if (t_[i_] == '\\' && i_ + 1 < t_.size()) {
        escaped(out);
      } else {
        out += t_[i_++];
      }
    }
    if (i_ < t_.size()) i_++;
    return out;
  }
  // What url( holds, after its parenthesis: a quoted string or a bare address.
  std::string url() {
    while (i_ < t_.size() && space(t_[i_])) i_++;
    if (i_ < t_.size() && (t_[i_] == '"' || t_[i_] == '\'')) return string(t_[i_]);
    std::string out;
    while (i_ < t_.size() && t_[i_] != ')') {
      if (escape_at(i_)) {
        escaped(out);
      } else {
        out += t_[i_++];
      }
    }
    while (!out.empty() && space(out.back())) out.pop_back();
    return out;
  }

  const std::string& t_;
  std::size_t i_ = 0;
};

// The properties whose values librsvg takes url() in, as attributes.
bool presentation(const std::string& name) {
  static const char* const kNames[] = {
      "fill",       "stroke",     "filter", "clip-path", "mask", "marker", "marker-start",
      "marker-mid", "marker-end", "cursor", "src",       "font", "style"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

struct Entity {
  bool external = false;
  std::string value;  // an internal one's replacement text; an external one's address
  bool open = false;  // being expanded (a loop of entities is the parser's to refuse)
};

struct Element {
  std::string local, space;                     // its name and its namespace
  bool style = false;                           // <style>: its text is CSS
  std::map<std::string, std::string> prefixes;  // the namespaces it declares
};

class Scan {
 public:
  std::string run(const std::string& text, bool& unreadable) {
    content(text, 0);
    unreadable = unreadable_;
    return found_;
  }

 private:
  bool done() const { return !found_.empty(); }
  void refuse(const std::string& why) {
    if (found_.empty()) found_ = why;
  }
  void too_much() {
    if (found_.empty()) unreadable_ = true;
    refuse("its entities expand to more than 16 MB");
  }

  // The namespace a prefix ("" the default) stands for where the scan is.
  std::string namespace_of(const std::string& prefix, const Element* pending) const {
    if (pending) {
      const auto at = pending->prefixes.find(prefix);
      if (at != pending->prefixes.end()) return at->second;
    }
    for (auto e = open_.rbegin(); e != open_.rend(); ++e) {
      const auto at = e->prefixes.find(prefix);
      if (at != e->prefixes.end()) return at->second;
    }
    return prefix == "xml" ? "http://www.w3.org/XML/1998/namespace" : "";
  }

  // The replacement text of a general entity, or nullptr (refused, unknown or too much).
  Entity* expand(const std::string& name) {
    const auto at = general_.find(name);
    if (at == general_.end()) return nullptr;
    if (at->second.external) {
      refuse("an external entity (" + shown(at->second.value) + ")");
      return nullptr;
    }
    if (at->second.open) return nullptr;
    expanded_ += at->second.value.size();
    if (expanded_ > kMaxExpanded) {
      too_much();
      return nullptr;
    }
    return &at->second;
  }

  // An attribute's value with its references replaced, as the parser gives it.
  std::string attribute_value(const std::string& raw, int depth) {
    std::string out;
    for (std::size_t i = 0; i < raw.size() && !done();) {
      if (raw[i] != '&') {
        out += space(raw[i]) ? ' ' : raw[i];
        i++;
        continue;
      }
      const std::size_t end = raw.find(';', i);
      if (end == std::string::npos) {
        out += raw[i++];  // not a reference: the parser refuses the file, the scan goes on
        continue;
      }
      const std::string name = raw.substr(i + 1, end - i - 1);
      i = end + 1;
      if (character(name, out)) continue;
      if (const char* c = predefined(name)) {
        out += c;
        continue;
      }
      if (depth >= kMaxDepth) continue;
      if (Entity* entity = expand(name)) {
        entity->open = true;
        out += attribute_value(entity->value, depth + 1);
        entity->open = false;
      }
    }
    return out;
  }

  // The markup of a start tag from after its '<': its name, attributes, and whether it closes
  // itself; `i` is left past its '>'. False where the text ends first.
  bool start_tag(const std::string& t, std::size_t& i, int depth) {
    std::size_t n = i;
    while (n < t.size() && !space(t[n]) && t[n] != '/' && t[n] != '>') n++;
    const std::string qname = t.substr(i, n - i);
    std::vector<std::pair<std::string, std::string>> attributes;
    i = n;
    bool empty = false;
    for (;;) {
      while (i < t.size() && space(t[i])) i++;
      if (i >= t.size()) return false;
      if (t[i] == '>') {
        i++;
        break;
      }
      if (t[i] == '/') {
        empty = true;
        i++;
        continue;
      }
      std::size_t e = i;
      while (e < t.size() && !space(t[e]) && t[e] != '=' && t[e] != '>' && t[e] != '/') e++;
      const std::string name = t.substr(i, e - i);
      i = e;
      while (i < t.size() && space(t[i])) i++;
      if (i >= t.size() || t[i] != '=') {
        if (e == i && name.empty()) i++;  // a stray character: go on past it
        continue;
      }
      i++;
      while (i < t.size() && space(t[i])) i++;
      if (i >= t.size()) return false;
      if (t[i] != '"' && t[i] != '\'') continue;
      const std::size_t close = t.find(t[i], i + 1);
      if (close == std::string::npos) return false;
      attributes.emplace_back(name, attribute_value(t.substr(i + 1, close - i - 1), depth));
      i = close + 1;
    }
    Element element;
    for (const auto& [name, value] : attributes) {
      if (name == "xmlns") element.prefixes[""] = value;
      if (name.rfind("xmlns:", 0) == 0) element.prefixes[name.substr(6)] = value;
    }
    const std::size_t colon = qname.find(':');
    const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    element.local = colon == std::string::npos ? qname : qname.substr(colon + 1);
    element.space = namespace_of(prefix, &element);
    const bool svg = element.space == kSvgNamespace || element.space.empty();
    element.style = svg && element.local == "style";
    if (element.space == kXIncludeNamespace && element.local == "include") {
      std::string href;
      for (const auto& [name, value] : attributes) {
        if (name == "href") href = value;
      }
      if (!inside(href) || href.empty()) refuse("an XInclude of " + shown(href));
    }
    for (const auto& [name, value] : attributes) {
      const std::size_t c = name.find(':');
      const std::string local = c == std::string::npos ? name : name.substr(c + 1);
      if (local == "href" && !(svg && element.local == "a") && !inside(value))
        refuse("a link to " + shown(value));
      if (c == std::string::npos && presentation(local)) refuse(Css(value).outside());
    }
    if (!empty) open_.push_back(element);
    return true;
  }

  void end_tag() {
    if (open_.empty()) return;
    if (open_.back().style) {
      refuse(Css(style_).outside());
      style_.clear();
    }
    open_.pop_back();
  }

  bool in_style() const { return !open_.empty() && open_.back().style; }

  // A processing instruction's text from after "<?": an xml-stylesheet's href is followed.
  void instruction(const std::string& body) {
    if (body.rfind("xml-stylesheet", 0) != 0) return;
    const std::size_t at = body.find("href");
    if (at == std::string::npos) return;
    std::size_t i = body.find_first_of("\"'", at);
    if (i == std::string::npos) return;
    const std::size_t close = body.find(body[i], i + 1);
    const std::string href = attribute_value(
        body.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1), 0);
    if (!inside(href)) refuse("a style sheet " + shown(href));
  }

  // A literal in the document type declaration at `i` (a quote), its text out; `i` past it.
  static bool literal(const std::string& t, std::size_t& i, std::string& out) {
    if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) return false;
    const std::size_t close = t.find(t[i], i + 1);
    if (close == std::string::npos) return false;
    out = t.substr(i + 1, close - i - 1);
    i = close + 1;
    return true;
  }

  // An entity value as declared: its character references replaced, and its parameter entities'
  // text put in; general entity references stay for where it is used.
  std::string entity_value(const std::string& raw, int depth) {
    std::string out;
    for (std::size_t i = 0; i < raw.size() && !done();) {
      const char c = raw[i];
      if (c == '&' && i + 1 < raw.size() && raw[i + 1] == '#') {
        const std::size_t end = raw.find(';', i);
        if (end != std::string::npos && character(raw.substr(i + 1, end - i - 1), out)) {
          i = end + 1;
          continue;
        }
      } else if (c == '%') {
        const std::size_t end = raw.find(';', i);
        if (end != std::string::npos) {
          out += parameter(raw.substr(i + 1, end - i - 1), depth);
          i = end + 1;
          continue;
        }
      }
      out += c;
      i++;
    }
    return out;
  }

  std::string parameter(const std::string& name, int depth) {
    const auto at = parameters_.find(name);
    if (at == parameters_.end() || at->second.open || depth >= kMaxDepth) return "";
    if (at->second.external) {
      refuse("an external entity (" + shown(at->second.value) + ")");
      return "";
    }
    expanded_ += at->second.value.size();
    if (expanded_ > kMaxExpanded) {
      too_much();
      return "";
    }
    return at->second.value;
  }

  // The internal subset of the document type declaration, `t` from after its '[', `i` left
  // past its ']': the entities it declares, and what it uses of external ones.
  void subset(const std::string& t, std::size_t& i, int depth) {
    while (i < t.size() && !done()) {
      if (space(t[i])) {
        i++;
      } else if (t[i] == ']') {
        i++;
        return;
      } else if (t.compare(i, 4, "<!--") == 0) {
        const std::size_t end = t.find("-->", i + 4);
        i = end == std::string::npos ? t.size() : end + 3;
      } else if (t.compare(i, 2, "<?") == 0) {
        const std::size_t end = t.find("?>", i + 2);
        i = end == std::string::npos ? t.size() : end + 2;
      } else if (t[i] == '%') {
        const std::size_t end = t.find(';', i);
        if (end == std::string::npos) return;
        const std::string text = parameter(t.substr(i + 1, end - i - 1), depth);
        i = end + 1;
        std::size_t k = 0;
        if (depth < kMaxDepth) subset(text + "]", k, depth + 1);
      } else if (t.compare(i, 8, "<!ENTITY") == 0) {
        i += 8;
        entity_declaration(t, i, depth);
      } else if (t.compare(i, 9, "<!ATTLIST") == 0) {
        i += 9;
        attribute_list(t, i);
      } else if (t[i] == '<') {
        // Any other declaration: up to its '>', past the literals it may hold.
        for (i++; i < t.size() && t[i] != '>';) {
          std::string skipped;
          if (!literal(t, i, skipped)) i++;
        }
        i++;
      } else {
        i++;
      }
    }
  }

  void entity_declaration(const std::string& t, std::size_t& i, int depth) {
    auto skip_space = [&] {
      while (i < t.size() && space(t[i])) i++;
    };
    auto word = [&] {
      std::size_t e = i;
      while (e < t.size() && !space(t[e]) && t[e] != '>' && t[e] != '"' && t[e] != '\'') e++;
      std::string w = t.substr(i, e - i);
      i = e;
      return w;
    };
    skip_space();
    bool parameter_entity = false;
    if (i < t.size() && t[i] == '%') {
      parameter_entity = true;
      i++;
      skip_space();
    }
    const std::string name = word();
    skip_space();
    Entity entity;
    std::string text;
    if (literal(t, i, text)) {
      entity.value = entity_value(text, depth);
    } else {
      const std::string kind = word();
      skip_space();
      std::string system;
      if (kind == "PUBLIC") {
        literal(t, i, text);
        skip_space();
      }
      literal(t, i, system);
      entity.external = true;
      entity.value = system;
    }
    while (i < t.size() && t[i] != '>') i++;  // NDATA and the end
    i++;
    // The first declaration of a name is the one that counts.
    auto& table = parameter_entity ? parameters_ : general_;
    table.emplace(name, entity);
  }

  // An attribute list declaration: a default for an href is given to every element it names.
  void attribute_list(const std::string& t, std::size_t& i) {
    std::vector<std::string> words;
    while (i < t.size() && t[i] != '>') {
      if (space(t[i])) {
        i++;
        continue;
      }
      std::string value;
      if (t[i] == '"' || t[i] == '\'') {
        if (!literal(t, i, value)) {
          i = t.size();  // a literal never closed: the file ends in it
          return;
        }
        // The attribute is the word two before (its name, its type, then the default).
        const std::size_t n = words.size();
        const std::string& attribute = n >= 2 && words[n - 1] == "#FIXED" && n >= 3 ? words[n - 3]
                                       : n >= 2                                     ? words[n - 2]
                                                                                    : "";
        const std::size_t c = attribute.find(':');
        const std::string local = c == std::string::npos ? attribute : attribute.substr(c + 1);
        if (local == "href" && !inside(value)) refuse("a link to " + shown(value));
        continue;
      }
      std::size_t e = i;
      while (e < t.size() && !space(t[e]) && t[e] != '>' && t[e] != '"' && t[e] != '\'') e++;
      words.push_back(t.substr(i, e - i));
      i = e;
    }
    i++;
  }

  void doctype(const std::string& t, std::size_t& i, int depth) {
    // Its name and external subset (not read), then its internal subset.
    while (i < t.size() && t[i] != '[' && t[i] != '>') {
      std::string skipped;
      if (!literal(t, i, skipped)) i++;
    }
    if (i < t.size() && t[i] == '[') {
      i++;
      subset(t, i, depth);
    }
    while (i < t.size() && t[i] != '>') i++;
    i++;
  }

  // Content: markup and text, with entities replaced by their text read as content too.
  void content(const std::string& t, int depth) {
    std::size_t i = 0;
    while (i < t.size() && !done()) {
      const char c = t[i];
      if (c == '<') {
        if (t.compare(i, 4, "<!--") == 0) {
          const std::size_t end = t.find("-->", i + 4);
          i = end == std::string::npos ? t.size() : end + 3;
        } else if (t.compare(i, 9, "<![CDATA[") == 0) {
          const std::size_t end = t.find("]]>", i + 9);
          if (in_style()) style_ += t.substr(i + 9, end == std::string::npos ? end : end - i - 9);
          i = end == std::string::npos ? t.size() : end + 3;
        } else if (t.compare(i, 9, "<!DOCTYPE") == 0) {
          i += 9;
          doctype(t, i, depth);
        } else if (t.compare(i, 2, "<?") == 0) {
          const std::size_t end = t.find("?>", i + 2);
          instruction(t.substr(i + 2, end == std::string::npos ? end : end - i - 2));
          i = end == std::string::npos ? t.size() : end + 2;
        } else if (t.compare(i, 2, "</") == 0) {
          const std::size_t end = t.find('>', i);
          i = end == std::string::npos ? t.size() : end + 1;
          end_tag();
        } else {
          i++;
          if (!start_tag(t, i, depth)) return;
        }
      } else if (c == '&') {
        const std::size_t end = t.find(';', i);
        if (end == std::string::npos) {
          i++;  // not a reference: the parser refuses the file, the scan goes on
          continue;
        }
        const std::string name = t.substr(i + 1, end - i - 1);
        i = end + 1;
        std::string text;
        if (const char* known = predefined(name)) text = known;
        if (!text.empty() || character(name, text)) {
          if (in_style()) style_ += text;
        } else if (depth < kMaxDepth) {
          if (Entity* entity = expand(name)) {
            entity->open = true;
            content(entity->value, depth + 1);
            entity->open = false;
          }
        }
      } else {
        if (in_style()) style_ += c;
        i++;
      }
    }
  }

  std::map<std::string, Entity> general_, parameters_;
  std::vector<Element> open_;
  std::string style_;  // the text of the <style> element being read
  std::size_t expanded_ = 0;
  std::string found_;
  bool unreadable_ = false;  // found_ says why it is no SVG, not what it refers to
};

}  // namespace

std::string svg_outside_reference(const uint8_t* data, std::size_t size, bool* unreadable) {
  bool none = false;
  const std::string found =
      Scan().run(std::string(reinterpret_cast<const char*>(data), size), none);
  if (unreadable) *unreadable = none;
  return found;
}

}  // namespace detail
}  // namespace picture
