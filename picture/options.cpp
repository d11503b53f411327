#include "picture/options.h"

namespace picture {

Taken take_option(Options& options, const std::string& name, const std::string&,
                  std::string&) {
  if (name == "no-autorotate") {
    options.autorotate = false;
    return Taken::Yes;
  }
  return Taken::No;
}

}  // namespace picture
