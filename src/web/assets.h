// The page's files, compiled into the binary from src/web/assets at build
// time (cmake/embed_assets.cmake writes the table), so the server needs no
// installed files and fetches nothing from anywhere.
#pragma once

#include <span>
#include <string_view>

namespace qb::web {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view type;  // the Content-Type
  std::string_view body;
};

std::span<const Asset> assets();
const Asset* findAsset(std::string_view path);

}  // namespace qb::web
