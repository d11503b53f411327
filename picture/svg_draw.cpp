// The program that draws an SVG for the picture library, in a process of its own so that the
// library can bound its time: librsvg has no way to stop a drawing under way, and one filter
// can keep it busy for minutes. The library runs it from a copy it carries, never from a path
// (svg.cpp); it is not meant to be run by hand.
//
//   epd29-svg-draw VIEW_WIDTH VIEW_HEIGHT contain|fill TURNED MAX_PIXELS SECONDS PARENT
//
// The SVG is standard input (a file the library wrote). It is drawn straight at the size the
// view needs: the view's size shrunk to keep its aspect ("contain"), or grown to cover it
// ("fill"), of the picture turned a quarter when TURNED is 1. On standard output come lines
// "warning TEXT" (what librsvg says of what it passes over), then either "error TEXT" or
// "ok WIDTH HEIGHT" followed by the pixels: cairo's ARGB32, premultiplied, a 32-bit word a
// pixel in this machine's byte order, rows packed. It dies with its parent, and on its own
// after SECONDS and one more.
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One line of the answer, its text kept to one line.
void say(const char* kind, std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string line = std::string(kind) + " " + text + "\n";
  write_all(line.data(), line.size());
}

[[noreturn]] void fail(const std::string& why) {
  say("error", why);
  ::_exit(1);
}

void on_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
  if (message) say("warning", message);
}

bool number(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  double view_w, view_h, turned, max_pixels, seconds, parent;
  if (argc != 8 || !number(argv[1], 1, 1e6, view_w) || !number(argv[2], 1, 1e6, view_h) ||
      (std::strcmp(argv[3], "contain") && std::strcmp(argv[3], "fill")) ||
      !number(argv[4], 0, 1, turned) || !number(argv[5], 1, 1e12, max_pixels) ||
      !number(argv[6], 0.001, 1e6, seconds) || !number(argv[7], 1, 1e9, parent)) {
    std::fprintf(stderr, "epd29-svg-draw: run by the picture library only\n");
    return 2;
  }
  // Gone with the thread that started it, and of its own accord once its time is up.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "epd29-svg-draw");  // run from a descriptor, it would be called "3"
  if (::getppid() != static_cast<pid_t>(parent)) ::_exit(1);
  ::alarm(static_cast<unsigned>(std::ceil(seconds)) + 1);

  for (const char* domain : {"GLib", "GLib-GObject", "GLib-GIO", "librsvg", "rsvg"}) {
    g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                      on_log, nullptr);
  }
  struct stat info;
  if (::fstat(0, &info) != 0 || !S_ISREG(info.st_mode)) fail("no SVG given");
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* data = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 0, 0) : nullptr;
  if (size && data == MAP_FAILED) fail(std::string("cannot read the SVG: ") + std::strerror(errno));

  GError* failure = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(static_cast<const guint8*>(data), size, &failure);
  if (!handle) {
    fail(std::string("not a readable SVG: ") +
         (failure ? failure->message : "librsvg gave no reason"));
  }
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
    gboolean has_width, has_height, has_viewbox;
    RsvgLength width, height;
    RsvgRectangle viewbox;
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height,
                                         &has_viewbox, &viewbox);
    if (has_viewbox) w = viewbox.width, h = viewbox.height;
  }
  if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)))
    fail("not a readable SVG: it gives no size and no viewBox");
  // How far the view scales the upright drawing: to fit inside it, or to cover it.
  const double uw = turned ? h : w, uh = turned ? w : h;
  const double sx = view_w / uw, sy = view_h / uh;
  const double scale = !std::strcmp(argv[3], "contain") ? std::min(sx, sy) : std::max(sx, sy);
  const double dw = std::max(1.0, std::round(w * scale)), dh = std::max(1.0, std::round(h * scale));
  if (dw > 1e6 || dh > 1e6 || dw * dh > max_pixels) {
    char text[160];
    std::snprintf(text, sizeof text, "%.0f x %.0f pixels: more than the %.0f megapixels allowed",
                  dw, dh, max_pixels / (1 << 20));
    fail(text);
  }
  const int pw = static_cast<int>(dw), ph = static_cast<int>(dh);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, dw, dh};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure);
  cairo_destroy(cr);
  if (!drawn || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    fail(std::string("cannot draw the SVG: ") + (failure ? failure->message : "cairo failed"));
  cairo_surface_flush(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  say("ok", std::to_string(pw) + " " + std::to_string(ph));
  for (int y = 0; y < ph; y++) {
    if (!write_all(pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(pw) * 4))
      ::_exit(1);
  }
  // Straight out: what librsvg and GLib keep to the end is the system's to take back.
  ::_exit(0);
}
