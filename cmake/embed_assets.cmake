# Writes OUTPUT, a C++ source defining qb::web::assets() from the files
# given in FILES (a ;-list, all in one folder): each file's bytes as an array,
# its path as "/name" and a Content-Type from its extension. Run as
#   cmake -DOUTPUT=... -DFILES=... -P embed_assets.cmake
set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")

set(arrays "")
set(entries "")
set(n 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "embed_assets: no content type for ${name}")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char a${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"/${name}\", \"${types_${ext}}\", {reinterpret_cast<const char*>(a${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(content "// Written by cmake/embed_assets.cmake; do not edit.
#include \"web/assets.h\"

namespace qb::web {
namespace {
${arrays}const Asset kAssets[] = {
${entries}};
}  // namespace

std::span<const Asset> assets() { return kAssets; }

const Asset* findAsset(std::string_view path) {
  for (const auto& a : kAssets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace qb::web
")
# Rewritten only when it changes, so an unchanged page compiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
