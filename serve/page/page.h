// The sign's web page, built into the program (serve/page/ holds its files): one page, its
// script and its style sheet, nothing from elsewhere.
#ifndef EPD_SERVE_PAGE_H
#define EPD_SERVE_PAGE_H

#include <cstddef>

namespace epdtool::serve::page {

struct Asset {
  const char* path;  // where it is served: "/", "/page.js", "/page.css"
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace epdtool::serve::page

#endif
