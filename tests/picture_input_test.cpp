// What the picture pipeline takes from outside before it decodes: a file's kind told from its
// first bytes (and a stream refused on them), and SVG drawn without following what it names
// outside itself and within the decode's time bound.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "picture/picture.h"
#include "picture/sniff.h"

namespace {

using picture::detail::Sniff;

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

const char kNotAPicture[] = "not a PNG, JPEG, BMP, GIF, PNM, WebP, HEIF, AVIF, TIFF or SVG file";

// The verdict on a file's first bytes, and, for one that is the whole file, decode's: a start
// taken as no picture is one decode refuses with its "not a ..." message, and a start taken
// as a picture never is, so that refusing a stream early says what reading it whole would.
TEST(PictureKind, FirstBytesTellAPictureFromWhatCanBeNoneAsDecodeDoes) {
  const std::string comment = "<!--" + std::string(5000, '-') + " x -->";
  struct Case {
    std::string head;
    Sniff verdict;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), Sniff::Picture},
      {std::string("\x89PN", 3), Sniff::More},
      {"\xFF\xD8\xFF", Sniff::Picture},
      {"GIF89a", Sniff::Picture},
      {"GIF8", Sniff::More},
      {"GIF90a", Sniff::Not},
      {"BM", Sniff::Picture},
      {"P6\n1 1\n255\n", Sniff::Picture},
      {"P1", Sniff::Picture},  // a PNM decode names as not supported
      {"P", Sniff::More},
      {"P9\n1 1\n255\n", Sniff::Not},
      {"P9", Sniff::More},  // as the first bytes of a HEIF's box length
      {std::string("II*\0", 4), Sniff::Picture},
      {std::string("MM\0*", 4), Sniff::Picture},
      {std::string("RIFF\x10\0\0\0WEBP", 12), Sniff::Picture},
      {std::string("RIFF\x10\0\0\0WAVE", 12), Sniff::Not},
      {std::string("\0\0\0\x18"
                   "ftypavif",
                   12),
       Sniff::Picture},
      {std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       Sniff::Not},
      {std::string(8, '\0'), Sniff::Not},
      {std::string(3, '\0'), Sniff::More},  // a HEIF's box length can be anything
      {"hello, world\n", Sniff::Not},
      {"   \n", Sniff::More},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", Sniff::Picture},
      {"\xEF\xBB\xBF<?xml version='1.0'?>\n<svg:svg xmlns:svg='http://www.w3.org/2000/svg'/>",
       Sniff::Picture},
      {comment + "<svg width='1' height='1'/>", Sniff::Picture},
      {"<!DOCTYPE svg [<!ENTITY a '<svg> ]>'> <!-- ]> --> <?pi > ?>]>\n<svg/>", Sniff::Picture},
      {"<?xml version='1.0'?><html><svg/></html>", Sniff::Not},
      {"<!-- <svg> -->\n<html/>", Sniff::Not},
      {"<!-- never closed <svg", Sniff::More},
      {"<svg", Sniff::More},
      {"<svgx/>", Sniff::Not},
      {"<![CDATA[<svg/>]]>", Sniff::Not},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> head = bytes_of(c.head);
    EXPECT_EQ(int(picture::detail::sniff(head.data(), head.size())), int(c.verdict))
        << "0 picture, 1 none, 2 more: " << c.head;
    picture::Grey out;
    std::string error;
    const bool decoded = picture::decode(head.data(), head.size(), {}, out, error);
    const bool called_none = !decoded && error.rfind(kNotAPicture, 0) == 0;
    if (c.verdict == Sniff::Not) {
      EXPECT_TRUE(called_none) << c.head << ": " << error;
    } else if (c.verdict == Sniff::Picture) {
      EXPECT_FALSE(called_none) << c.head << ": " << error;
    }
  }
}

// What an SVG names outside itself is refused however it is written, and what would never be
// followed passes, however much it looks like a reference: one table of both. (librsvg gets no
// base to resolve against, so it follows none; the refusal says so instead of drawing a
// picture with parts missing.)
TEST(SvgReferences, WhatWouldBeFollowedIsRefusedAndWhatWouldNotIsDrawn) {
  const std::string open =
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
      "width='20' height='10'>";
  const std::string dot = "<rect width='5' height='5'/>";
  struct Case {
    const char* what;
    std::string svg;
    const char* refused;  // what the refusal names; nullptr: drawn; "": no readable SVG
  };
  const Case cases[] = {
      // Harmless, though they look like references.
      {"a hyperlink", open + "<a href='https://example.org/'>" + dot + "</a></svg>", nullptr},
      {"a comment",
       open + "<!-- url(x.png) @import 'a.css' <image href='x.png'/> -->" + dot + "</svg>",
       nullptr},
      {"text", open + "<text y='8'>see url(http://192.0.2.1/) or @import</text></svg>", nullptr},
      {"the editor prologue",
       "<?xml version='1.0' encoding='UTF-8' standalone='no'?>\n<!DOCTYPE svg PUBLIC "
       "'-//W3C//DTD SVG 1.1//EN' 'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd' [\n"
       "  <!ENTITY ns_svg 'http://www.w3.org/2000/svg'>\n  <!ENTITY ns_xlink "
       "'http://www.w3.org/1999/xlink'>\n]>\n<svg xmlns='&ns_svg;' xmlns:xlink='&ns_xlink;' "
       "width='20' height='10'>" +
           dot + "</svg>",
       nullptr},
      {"a long comment first", "<!--" + std::string(5000, '.') + "-->\n" + open + dot + "</svg>",
       nullptr},
      {"CSS strings and comments",
       open + "<style>/* @import 'x.css'; url(y.png) */ rect { font-family: 'url(z)'; }</style>" +
           dot + "</svg>",
       nullptr},
      {"inside the file",
       open + "<defs><linearGradient id='g'/></defs><rect id='r' width='5' height='5' "
              "fill='url( #g )'/><use href='#r' x='6'/><image width='2' height='2' "
              "xlink:href='data:image/png;base64,'/></svg>",
       nullptr},
      // Followed, given a base, however they are written.
      {"a CSS escape",
       open + "<rect width='5' height='5' style='fill:\\75 rl(file:///etc/passwd)'/>"
              "</svg>",
       "a url('file:///etc/passwd')"},
      {"an escaped @import", open + "<style>@\\69mport 'http://192.0.2.1/a.css';</style></svg>",
       "an @import"},
      {"an @import by a character reference", open + "<style>&#64;import 'a.css';</style></svg>",
       "an @import"},
      {"an @import in CDATA", open + "<style><![CDATA[@import url(a.css);]]></style></svg>",
       "an @import"},
      {"a presentation attribute", open + "<rect width='5' height='5' fill='url(o.svg#p)'/></svg>",
       "a url('o.svg#p')"},
      {"an XInclude in an entity",
       "<!DOCTYPE svg [<!ENTITY inc \"&#60;xi:include "
       "xmlns:xi='http://www.w3.org/2001/XInclude' href='/etc/passwd' parse='text'/&#62;\">]>" +
           open + "<text y='8'>&inc;</text></svg>",
       "an XInclude of '/etc/passwd'"},
      {"an XInclude namespace by a character reference",
       open + "<text y='8'><x:include xmlns:x='http://www.w3.org/2001/&#88;Include' "
              "href='/etc/hostname' parse='text'/></text></svg>",
       "an XInclude of '/etc/hostname'"},
      {"a link by character references",
       open + "<image width='5' height='5' href='&#102;ile:///etc/passwd'/></svg>",
       "a link to 'file:///etc/passwd'"},
      {"a link in an entity",
       "<!DOCTYPE svg [<!ENTITY u 'secret.png'>]>" + open +
           "<image width='5' height='5' xlink:href='&u;'/></svg>",
       "a link to 'secret.png'"},
      {"a link given as a default",
       "<!DOCTYPE svg [<!ATTLIST image xlink:href CDATA 'secret.png'>]>" + open +
           "<image width='5' height='5'/></svg>",
       "a link to 'secret.png'"},
      {"a style sheet",
       "<?xml-stylesheet type='text/css' href='evil.css'?>" + open + dot + "</svg>",
       "a style sheet 'evil.css'"},
      {"an external parameter entity",
       "<!DOCTYPE svg [<!ENTITY % p SYSTEM 'evil.dtd'> %p;]>" + open + dot + "</svg>",
       "an external entity ('evil.dtd')"},
      // Broken, and read to their end all the same (the fuzz target found the first looping).
      {"a default never closed", open + "<!DOCTYPE svg [<!ATTLIST rect class CDATA 'a></svg>", ""},
      {"a bare ampersand before a link",
       open + "<text>a & b</text><image width='5' height='5' href='x.png'/></svg>",
       "a link to 'x.png'"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = bytes_of(c.svg);
    picture::Grey out;
    std::string error;
    const bool drawn = picture::decode(bytes.data(), bytes.size(), {}, out, error);
    if (!c.refused) {
      EXPECT_TRUE(drawn) << c.what << ": " << error;
    } else if (!*c.refused) {
      EXPECT_FALSE(drawn) << c.what << ": drawn";
      EXPECT_EQ(error.rfind("not a readable SVG", 0), 0u) << c.what << ": " << error;
    } else {
      EXPECT_FALSE(drawn) << c.what << ": drawn";
      EXPECT_EQ(error.find("the SVG refers to something outside itself (" + std::string(c.refused)),
                0u)
          << c.what << ": " << error;
    }
  }
}

// A drawing of about 20 minutes: one filter of a million octaves.
std::vector<uint8_t> endless_svg() {
  return bytes_of(
      "<svg xmlns='http://www.w3.org/2000/svg' width='296' height='128'><filter id='f'>"
      "<feTurbulence baseFrequency='0.05' numOctaves='1000000'/></filter>"
      "<rect width='296' height='128' filter='url(#f)'/></svg>");
}

// The processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (name) state ppid ...
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
      found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A program that ends on SIGTERM while a thread of it draws an endless SVG: the handler stops
// the drawing (stop_decoding is for handlers), the decode fails saying so, the thread is
// joined and the drawing process is gone, long before the drawing or the 30 s bound would end
// (the child's alarm fails the test instead of letting it hang).
TEST(SvgBound, StopDecodingFromASignalHandlerEndsADrawingOnAnotherThread) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    struct sigaction on_term {};
    on_term.sa_handler = [](int) { picture::stop_decoding(); };
    ::sigaction(SIGTERM, &on_term, nullptr);
    const std::vector<uint8_t> svg = endless_svg();
    std::string error;
    bool decoded = true;
    std::thread drawing([&] {
      picture::Grey out;
      decoded = picture::decode(svg.data(), svg.size(), {}, out, error);
    });
    // Once the drawing process runs, the program is told to end.
    while (children_named(::getpid(), "epd29-svg-draw").empty()) ::usleep(10000);
    ::kill(::getpid(), SIGTERM);
    drawing.join();
    const bool none_left = children_named(::getpid(), "epd29-svg-draw").empty();
    // And later decodes are refused at once.
    picture::Grey later;
    std::string again;
    const bool refused = !picture::decode(svg.data(), svg.size(), {}, later, again) &&
                         again == "decoding was stopped: the program is ending";
    ::_exit(!decoded && error == "decoding was stopped: the program is ending" && none_left &&
                    refused
                ? 0
                : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

// A program killed outright while it draws takes its drawing process with it: nothing is left
// drawing for 20 minutes with no one to read it.
TEST(SvgBound, TheDrawingProcessEndsWithTheProgramThatStartedIt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    const std::vector<uint8_t> svg = endless_svg();
    picture::Grey out;
    std::string error;
    picture::decode(svg.data(), svg.size(), {}, out, error);
    ::_exit(3);
  }
  std::vector<pid_t> drawing;
  for (int i = 0; i < 1000 && drawing.empty(); i++) {
    drawing = children_named(child, "epd29-svg-draw");
    if (drawing.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(drawing.size(), 1u) << "no drawing process was seen";
  bool ended = false;
  for (int i = 0; i < 500 && !ended; i++) {
    ended = gone(drawing[0]);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(drawing[0], SIGKILL);
  EXPECT_TRUE(ended) << "the drawing process outlived its program";
}

}  // namespace
