// What decode_apart's parent and its child share: the child's answer, and the time bound.
// Internal to the picture library.
#ifndef EPD_PICTURE_DECODE_APART_H
#define EPD_PICTURE_DECODE_APART_H

#include <string>

#include "picture/picture.h"

namespace picture {
namespace detail {

// The child's answer after its warnings (vips_decode.h, send_warnings_to): "error LENGTH", a
// line feed and the reason's words; or "ok WIDTH HEIGHT SALIENCE_WIDTH SALIENCE_HEIGHT
// ORIENTATION", a line feed, and the two planes as this machine's floats.
bool send_answer(int fd, bool ok, const Grey& grey, const std::string& error);

// The time bound on decoding apart, in seconds: kMaxDecodeSeconds, or the lower one
// EPD_TEST_DECODE_SECONDS gives for tests.
double decode_seconds();

}  // namespace detail
}  // namespace picture

#endif
