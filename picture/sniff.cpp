// What a file's first bytes say of its kind (sniff.h).
#include "picture/sniff.h"

#include <cstring>

namespace picture {
namespace detail {

Match match_bytes(const uint8_t* data, std::size_t size, std::size_t at, const char* text,
                  std::size_t n) {
  for (std::size_t k = 0; k < n; k++) {
    if (at + k >= size) return Match::Partly;
    if (data[at + k] != static_cast<uint8_t>(text[k])) return Match::No;
  }
  return Match::Yes;
}

namespace {

// The position just past `end` from `from`, or 0 where the text ends first.
std::size_t past(const uint8_t* data, std::size_t size, std::size_t from, const char* end) {
  const std::size_t n = std::strlen(end);
  for (std::size_t i = from; i + n <= size; i++) {
    if (std::memcmp(data + i, end, n) == 0) return i + n;
  }
  return 0;
}

bool space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Just past a document type declaration starting at `i` ("<!DOCTYPE"), or 0 where the text
// ends first: its quoted literals, and the comments and processing instructions of its
// internal subset, may hold '>' and ']'.
std::size_t past_doctype(const uint8_t* data, std::size_t size, std::size_t i) {
  int depth = 0;
  for (i += 9; i < size; i++) {
    const uint8_t c = data[i];
    if (c == '"' || c == '\'') {
      const uint8_t* close =
          static_cast<const uint8_t*>(std::memchr(data + i + 1, c, size - i - 1));
      if (!close) return 0;
      i = static_cast<std::size_t>(close - data);
    } else if (c == '<' && match_bytes(data, size, i, "<!--", 4) != Match::No) {
      i = past(data, size, i + 4, "-->");
      if (!i) return 0;
      i--;
    } else if (c == '<' && match_bytes(data, size, i, "<?", 2) != Match::No) {
      i = past(data, size, i + 2, "?>");
      if (!i) return 0;
      i--;
    } else if (c == '[') {
      depth++;
    } else if (c == ']') {
      depth--;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

XmlRoot xml_root(const uint8_t* data, std::size_t size) {
  std::size_t i = match_bytes(data, size, 0, "\xEF\xBB\xBF", 3) == Match::Yes ? 3 : 0;
  for (;;) {
    while (i < size && space(data[i])) i++;
    if (i >= size) return XmlRoot::More;
    if (data[i] != '<') return XmlRoot::Other;
    if (i + 1 >= size) return XmlRoot::More;
    if (data[i + 1] == '?') {
      i = past(data, size, i + 2, "?>");
    } else if (data[i + 1] == '!') {
      const Match comment = match_bytes(data, size, i, "<!--", 4);
      const Match doctype = match_bytes(data, size, i, "<!DOCTYPE", 9);
      if (comment == Match::Yes) {
        i = past(data, size, i + 4, "-->");
      } else if (doctype == Match::Yes) {
        i = past_doctype(data, size, i);
      } else if (comment == Match::Partly || doctype == Match::Partly) {
        return XmlRoot::More;
      } else {
        return XmlRoot::Other;  // CDATA or a declaration before the root: not a document
      }
    } else {
      // The root element's name, up to white space, '/' or '>'; its local part after a prefix.
      std::size_t end = i + 1;
      while (end < size && !space(data[end]) && data[end] != '/' && data[end] != '>') end++;
      if (end >= size) return XmlRoot::More;
      std::size_t local = i + 1;
      for (std::size_t k = i + 1; k < end; k++) {
        if (data[k] == ':') local = k + 1;
      }
      return end - local == 3 && std::memcmp(data + local, "svg", 3) == 0 ? XmlRoot::Svg
                                                                          : XmlRoot::Other;
    }
    if (i == 0) return XmlRoot::More;  // the text ends inside what was skipped
  }
}

Sniff sniff(const uint8_t* data, std::size_t size) {
  if (size == 0) return Sniff::More;
  bool more = false;
  for (const FormatRow* row = formats_begin(); row != formats_end(); row++) {
    const Match m = row->recognise(data, size);
    if (m == Match::Yes) return Sniff::Picture;
    if (m == Match::Partly) more = true;
  }
  return more ? Sniff::More : Sniff::Not;
}

}  // namespace detail
}  // namespace picture
