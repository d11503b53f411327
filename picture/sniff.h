// What a file's first bytes say of its kind, before the rest is read: whether any format the
// pipeline reads can still begin so, and where an XML file's root element is an SVG one.
// Internal to the picture library.
#ifndef EPD_PICTURE_SNIFF_H
#define EPD_PICTURE_SNIFF_H

#include <cstddef>
#include <cstdint>

#include "picture/formats.h"

namespace picture {
namespace detail {

enum class Sniff {
  Picture,  // a format's signature, or bytes that decode gives a message of their own
  Not,      // no format begins so, whatever follows: decode would say "not a PNG, JPEG, ..."
  More,     // not told yet: these bytes begin a signature, or an XML prologue
};

// The verdict on the first `size` bytes of a file (all of them, or its start), from every
// format's recogniser (formats.h).
Sniff sniff(const uint8_t* data, std::size_t size);

// Whether `data` holds the `n` bytes of `text` at `at`; Partly where it ends inside them having
// matched so far.
Match match_bytes(const uint8_t* data, std::size_t size, std::size_t at, const char* text,
                  std::size_t n);

enum class XmlRoot { Svg, Other, More };

// Whether XML text (after an optional byte order mark and white space) has an <svg> root
// element (with or without a namespace prefix), looked for past the prologue however long it
// is: the declaration, processing instructions, comments and a document type declaration
// with its internal subset. Other for anything else, More where the text ends first.
XmlRoot xml_root(const uint8_t* data, std::size_t size);

}  // namespace detail
}  // namespace picture

#endif
