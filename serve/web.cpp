/*
 * Guards a small HTTP interface and serves its web page, sign-in and preview. The pre-routing
 * handler copies the relevant headers into a Request and passes it to check, whose non-zero result
 * ends the request as a JSON error before a route runs. A sign-in compares the posted token and
 * answers with a cookie holding it in hex, which check decodes and compares on later requests. No
 * session is stored: the configured token is the only state behind a sign-in. The HTTP part is
 * built only with EPD_SERVE_HTTP.
 */
#include "serve/web.h"

#include <algorithm>
#include <cstring>

#ifdef EPD_SERVE_HTTP
#include <httplib.h>
#endif

#include "serve/page/page.h"

namespace epdtool::serve::web {

namespace {

constexpr const char* kCookie = "epd_token";

// The path must match exactly and the method must only read; check lets such requests through
// without a token, so that the page can load before anyone has signed in.
bool is_static(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  for (std::size_t i = 0; i < page::kAssetCount; i++) {
    if (request.path == page::kAssets[i].path) return true;
  }
  return false;
}

// The host of a Host header or an origin, without its port.
std::string host_only(std::string host) {
  // The colons inside an IPv6 address are not port separators: "[::1]:8080" gives "[::1]". Without
  // a closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

bool loopback_name(const std::string& host) {
  const std::string name = host_only(host);
  return name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0;
}

// Hex keeps a token with semicolons or spaces from breaking the cookie's syntax; cookie_token
// reverses it.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the table. The byte 0x4b gives "4b".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The token a cookie header carries, hex-decoded; empty when it carries none.
std::string cookie_token(const std::string& header) {
  const std::string key = std::string(kCookie) + "=";
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string::npos) {
    // The name counts only at the start of the header or after a separator, so "xepd_token=" is
    // passed over and the search goes on.
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') break;
    at += key.size();
  }
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  // Without a semicolon the count is huge, and substr cuts it to the rest of the header.
  const std::string value = header.substr(start, header.find(';', start) - start);
  std::string out;
  // Written as i + 1 < size so that an empty value does not wrap; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    const auto nibble = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const int high = nibble(value[i]), low = nibble(value[i + 1]);
    if (high < 0 || low < 0) return "";
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace

bool same_secret(const std::string& given, const std::string& secret) {
  // Every byte of the longer one is looked at, whatever matches, so the time tells nothing of
  // where the first difference is; only the lengths' difference shows.
  const std::size_t n = std::max(given.size(), secret.size());
  // The length has to count by itself: the shorter string is padded with zeros below, so a secret
  // ending in zero bytes would otherwise equal its shortened form.
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; i++) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
    differ |= static_cast<unsigned char>(a ^ b);
  }
  // An empty secret matches nothing, not even an empty input.
  return differ == 0 && !secret.empty();
}

std::string token_cookie(const std::string& token) {
  return std::string(kCookie) + "=" + hex(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

// The host is checked before the static files, so a refused host does not get the page either.
int check(const Config& config, const Request& request, std::string& why) {
  const bool guarded = !config.http_token.empty();
  // A listener on loopback without a token trusts this machine; a page elsewhere that names
  // this address under a name of its own (DNS rebinding) is no part of it.
  if (!guarded && !request.host.empty() && !loopback_name(request.host)) {
    why = "this sign answers to 127.0.0.1 and localhost only";
    return 421;
  }
  if (is_static(request)) return 0;
  const bool login = request.method == "POST" && request.path == "/login";
  bool by_bearer = false, by_cookie = false;
  // Sign-in is exempt because it is what brings the token; its handler compares it. The origin
  // rule below still applies to it.
  if (guarded && !login) {
    const std::string bearer = "Bearer ";
    if (request.authorization.compare(0, bearer.size(), bearer) == 0) {
      by_bearer = same_secret(request.authorization.substr(bearer.size()), config.http_token);
    }
    // The cookie counts only when the bearer token fails, so a program sending both is not held to
    // the cookie's Origin rule.
    if (!by_bearer) by_cookie = same_secret(cookie_token(request.cookie), config.http_token);
    if (!by_bearer && !by_cookie) {
      why = "this sign asks for its token (Authorization: Bearer TOKEN, or sign in on its page)";
      return 401;
    }
  }
  if (request.method != "GET" && request.method != "HEAD") {
    // A change comes from the sign's own page, or from a program that sends no Origin; a
    // browser always sends one with a POST, so another site's form or script is refused.
    if (!request.origin.empty() && request.origin != "http://" + request.host) {
      why = "a change from another origin (" + request.origin + ") is refused";
      return 403;
    }
    if (request.origin.empty() && by_cookie) {
      why = "a change signed in by cookie must come from the sign's page";
      return 403;
    }
  }
  return 0;
}

#ifdef EPD_SERVE_HTTP

namespace {

void security_headers(httplib::Response& response) {
  // With default-src 'none', a new kind of resource on the page, such as a font, is blocked until
  // it gets a directive here.
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; "
                      "img-src 'self' blob:; connect-src 'self'; form-action 'self'; "
                      "base-uri 'none'; frame-ancestors 'none'");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Cache-Control", "no-store");
}

void error_reply(httplib::Response& response, int status, const std::string& reason) {
  response.status = status;
  // A reason can quote the request's Origin header; replace turns invalid UTF-8 into a substitute
  // character where dump would otherwise throw.
  response.set_content(nlohmann::json({{"error", reason}})
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

// A form's field by name: a multipart part, or a URL-encoded field.
bool field(const httplib::Request& request, const std::string& name, std::string& value) {
  // When neither form has the name, value is left untouched, and callers rely on that for their
  // defaults.
  if (request.has_file(name)) {
    value = request.get_file_value(name).content;
    return true;
  }
  if (request.has_param(name)) {
    value = request.get_param_value(name);
    return true;
  }
  return false;
}

// The form's fields other than `skip`, as an options message.
std::string form_options(const httplib::Request& request, std::initializer_list<const char*> skip) {
  nlohmann::json options = nlohmann::json::object();
  const auto take = [&](const std::string& name, const std::string& value) {
    for (const char* other : skip) {
      if (name == other) return;
    }
    // Empty fields are left out, and values stay strings: width=200 becomes {"width":"200"}. For a
    // repeated name the last one wins, URL parameters after parts.
    if (!value.empty()) options[name] = value;
  };
  for (const auto& [name, part] : request.files) take(name, part.content);
  for (const auto& [name, value] : request.params) take(name, value);
  return options.empty() ? ""
                         : options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string take_form(const httplib::Request& request, const std::string& name,
                      std::string& options) {
  std::string payload;
  if (!field(request, name, payload)) {
    // A form of one file under another name: that file.
    for (const auto& [key, part] : request.files) {
      // Only parts sent as files carry a filename, so ordinary fields are not mistaken for the
      // payload.
      if (!part.filename.empty()) {
        payload = part.content;
        break;
      }
    }
  }
  options = form_options(request, {name.c_str(), "file", "text"});
  return payload;
}

// The handlers keep references to config and service, so both must outlive the server.
void install(httplib::Server& server, const Config& config, Service& service) {
  server.set_pre_routing_handler(
      [&config](const httplib::Request& request, httplib::Response& response) {
        // Set before the check, so that refusals carry these headers too.
        security_headers(response);
        Request seen;
        seen.method = request.method;
        seen.path = request.path;
        seen.host = request.get_header_value("Host");
        seen.origin = request.get_header_value("Origin");
        seen.authorization = request.get_header_value("Authorization");
        seen.cookie = request.get_header_value("Cookie");
        std::string why;
        const int status = check(config, seen, why);
        if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
        error_reply(response, status, why);
        return httplib::Server::HandlerResponse::Handled;
      });
  for (std::size_t i = 0; i < page::kAssetCount; i++) {
    const page::Asset& asset = page::kAssets[i];
    // The reference is bound to the table's element, not to the loop's variable, so it stays valid
    // after the loop.
    server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
      response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
    });
  }
  server.Post("/login", [&config](const httplib::Request& request, httplib::Response& response) {
    std::string token;
    field(request, "token", token);
    // Without a configured token there is nothing to sign in to: success, and no cookie.
    if (config.http_token.empty()) {
      response.status = 204;
      return;
    }
    if (!same_secret(token, config.http_token)) {
      error_reply(response, 401, "that is not this sign's token");
      return;
    }
    response.set_header("Set-Cookie", token_cookie(config.http_token));
    response.status = 204;
  });
  server.Post("/preview", [&service](const httplib::Request& request, httplib::Response& response) {
    std::string kind = "image", payload;
    field(request, "kind", kind);
    const std::string name = kind == "text" ? "text" : kind == "layout" ? "layout" : "file";
    // A body that is not a form is itself the payload; kind can then come from the query string.
    if (!field(request, name, payload)) payload = request.body;
    std::vector<uint8_t> png;
    const Outcome outcome = service.preview(
        kind, payload, form_options(request, {"kind", "text", "file", "layout"}), png);
    if (!outcome.taken()) {
      error_reply(response, outcome.code == Code::TooLarge ? 413 : 400, outcome.reason);
      return;
    }
    response.set_content(std::string(png.begin(), png.end()), "image/png");
  });
}

#endif

}  // namespace epdtool::serve::web
