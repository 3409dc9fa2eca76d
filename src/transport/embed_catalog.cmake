# cmake -DES=<es.json> -DEN=<en.json> -DOUT=<file.cpp> -P embed_catalog.cmake
# Writes the two catalog documents into a C++ source as byte arrays. A missing document is
# embedded empty, so lookups fall back to the product name instead of failing the build.
function(bytes_of path out_var)
  set(result "")
  if(EXISTS "${path}")
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," result "${hex}")
  endif()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

bytes_of("${ES}" es_bytes)
bytes_of("${EN}" en_bytes)
set(content "// Generated from locales/*.json at build time. Do not edit.
#include <string_view>

namespace transport::detail {
namespace {
constexpr unsigned char kEs[] = {${es_bytes} 0x00};
constexpr unsigned char kEn[] = {${en_bytes} 0x00};
} // namespace
std::string_view catalog_es() {
  return {reinterpret_cast<const char*>(kEs), sizeof(kEs) - 1};
}
std::string_view catalog_en() {
  return {reinterpret_cast<const char*>(kEn), sizeof(kEn) - 1};
}
} // namespace transport::detail
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
