// The sign's web page and what guards the HTTP interface: the page's own files, the preview,
// the sign-in that sets the token's cookie, and the check every request passes first (the
// token, the origin of a change, the host of a loopback listener). Also the headers every
// answer carries (a content security policy that allows only the sign's own resources).
#ifndef EPD_SERVE_WEB_H
#define EPD_SERVE_WEB_H

#include <string>

#include "serve/service.h"
#include "serve/settings.h"

namespace epdtool::serve::web {

// What a request brings that the guard looks at.
struct Request {
  std::string method;         // "GET", "POST", ...
  std::string path;           // "/status"
  std::string host;           // the Host header
  std::string origin;         // the Origin header; empty when there is none
  std::string authorization;  // the Authorization header
  std::string cookie;         // the Cookie header
};

// 0 when the request may go on, else the HTTP status that refuses it: 401 without the token
// (where there is one), 403 for a change from another origin, or one authorised only by a
// cookie and not sent by the sign's own page, 421 for a loopback listener reached by another
// host name (a rebound DNS name). `why` says which in words.
int check(const Config& config, const Request& request, std::string& why);

// Whether two secrets are equal, in a time that does not depend on where they differ.
bool same_secret(const std::string& given, const std::string& secret);

// The cookie that carries `token` after a sign-in.
std::string token_cookie(const std::string& token);

}  // namespace epdtool::serve::web

#ifdef EPD_SERVE_HTTP
namespace httplib {
class Server;
struct Request;
}  // namespace httplib
namespace epdtool::serve::web {
// The page, its files, /login and /preview, and the guard before every route.
void install(httplib::Server& server, const Config& config, Service& service);
// An input posted as a form: the field `name` (or the form's one file), and the other fields as
// an options message for this update only (empty for none).
std::string take_form(const httplib::Request& request, const std::string& name,
                      std::string& options);
}  // namespace epdtool::serve::web
#endif

#endif
