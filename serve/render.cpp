#include "serve/render.h"

#include "picture/picture.h"
#include "serve/serve.h"
#include "text/text.h"

namespace epdtool::serve {

bool Renderer::image(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
                     std::string& error) {
  picture::Grey grey;
  if (!picture::decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                       look.picture, grey, error, kServeDecodeBytes)) {
    return false;
  }
  frame.resize(picture::kFrameBytes);
  picture::to_frame(picture::finish(grey, look.picture), frame.data());
  return true;
}

bool Renderer::text(std::string_view given, const Look& look, std::vector<uint8_t>& frame,
                    std::string& error) {
  const std::string payload(given);
  std::size_t where = 0;
  if (!valid_utf8(payload, where)) {
    error = "text is not valid UTF-8 (byte " + std::to_string(where) + ")";
    return false;
  }
  const bool portrait = look.picture.portrait;
  const int width = portrait ? picture::kLandscapeHeight : picture::kLandscapeWidth;
  const int height = portrait ? picture::kLandscapeWidth : picture::kLandscapeHeight;
  picture::View view;
  if (look.font != 0) {
    bool replaced = false, cut = false;
    const std::string ascii = picture::to_ascii(payload, replaced, cut);
    view = picture::draw_text(picture::layout_text(ascii, look.font, width, height), look.align,
                              look.picture.invert, portrait);
  } else {
    std::lock_guard<std::mutex> hold(text_mutex_);
    epd29::text::Style style = look.style;
    style.font = look.font_name;
    epd29::text::Layout layout;
    if (!text_engine_.layout(payload, style, width, height, layout, error)) return false;
    epd29::text::Mask mask(width, height);
    text_engine_.draw(layout, mask);
    view.width = width;
    view.height = height;
    view.white.resize(mask.ink.size());
    for (std::size_t i = 0; i < mask.ink.size(); i++) {
      view.white[i] = (mask.ink[i] != 0) == look.picture.invert;
    }
  }
  frame.resize(picture::kFrameBytes);
  picture::to_frame(view, frame.data());
  return true;
}

}  // namespace epdtool::serve
