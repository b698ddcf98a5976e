// The page's files (HTML, CSS, JS from sim/frontends/web/page/), built into
// the binary at build time by cmake/EmbedFiles.cmake.
#pragma once

#include <string_view>

namespace labsim::web {

struct PageFile {
  std::string_view path;          // "/index.html", "/app.js", ...
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  std::string_view bytes;
};

// The file served at `path`, nullptr for none.
const PageFile* page_file(std::string_view path);

}  // namespace labsim::web
