# Turns files into gzip-compressed byte arrays of a C++ source: cmake -DOUT=<file.hpp>
# -DFILES=<a|b|...> -P embed_assets.cmake. The gzip stream carries no name and no time (gzip -n),
# so the same files always give the same source.
string(REPLACE "|" ";" FILES "${FILES}")
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(body "")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND gzip -n -9 -c ${file} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
  file(READ ${OUT}.gz hex HEX)
  file(REMOVE ${OUT}.gz)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(APPEND body "    {\"${name}\", std::string_view(\"${escaped}\", ${size})},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Made by embed_assets.cmake from src/avro/schemas: do not edit.
#pragma once

#include <string_view>

namespace agent::avro {

struct EmbeddedAsset {
  std::string_view name;
  std::string_view packed;  // gzip
};

inline constexpr EmbeddedAsset kSchemaAssets[] = {
${body}};

}  // namespace agent::avro
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
