#include "transport/responses.h"

namespace transport {

namespace detail {
std::string_view catalog_es(); // generated from locales/es.json
std::string_view catalog_en(); // generated from locales/en.json
} // namespace detail

std::string_view catalog_document(std::string_view locale) {
  return locale == "en" ? detail::catalog_en() : detail::catalog_es();
}

} // namespace transport
