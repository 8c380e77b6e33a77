# cmake -DFRONTEND_DIR=<dir or empty> -DOUTPUT=<file.cpp> -P embed_frontend.cmake
# Writes a source file defining zuno::frontend_assets() with every file under FRONTEND_DIR.
set(mime_html "text/html; charset=utf-8")
set(mime_htm "text/html; charset=utf-8")
set(mime_js "text/javascript; charset=utf-8")
set(mime_mjs "text/javascript; charset=utf-8")
set(mime_css "text/css; charset=utf-8")
set(mime_json "application/json")
set(mime_svg "image/svg+xml")
set(mime_png "image/png")
set(mime_jpg "image/jpeg")
set(mime_jpeg "image/jpeg")
set(mime_gif "image/gif")
set(mime_webp "image/webp")
set(mime_ico "image/x-icon")
set(mime_wasm "application/wasm")
set(mime_txt "text/plain; charset=utf-8")
set(mime_woff "font/woff")
set(mime_woff2 "font/woff2")
set(mime_mp4 "video/mp4")
set(mime_webm "video/webm")

set(body "")
set(table "")
set(index 0)
if(FRONTEND_DIR)
  file(GLOB_RECURSE files RELATIVE "${FRONTEND_DIR}" "${FRONTEND_DIR}/*")
  list(SORT files)
  foreach(path IN LISTS files)
    file(READ "${FRONTEND_DIR}/${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    get_filename_component(extension "${path}" LAST_EXT)
    string(SUBSTRING "${extension}" 1 -1 extension)
    string(TOLOWER "${extension}" extension)
    set(mime "${mime_${extension}}")
    if(NOT mime)
      set(mime "application/octet-stream")
    endif()
    string(APPEND body "const unsigned char asset_${index}[] = {${bytes}0};\n")
    string(APPEND table "    {\"${path}\", \"${mime}\", {asset_${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
endif()

set(content "// Generated from the frontend directory at build time; do not edit.
#include \"app/frontend_assets.h\"

namespace zuno {
namespace {
${body}
}  // namespace

std::span<const shell::FrontendAsset> frontend_assets() {
  static const shell::FrontendAsset assets[] = {
${table}    {\"\", \"\", {}},
  };
  return std::span<const shell::FrontendAsset>(assets, ${index});
}

}  // namespace zuno
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
