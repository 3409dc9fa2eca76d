#include "core/ascii.h"
#include "core/clock.h"
#include "http/detail.h"

// Building a request: a transfer with an easy handle of its lane, set up for one request.

namespace http::detail {
namespace {

bool valid_header(const Header& h) {
  if (!core::is_token(h.name))
    return false;
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0')
      return false;
  return true;
}

// The header lines as libcurl's list, built in one wiping buffer (values may carry a token)
// with the list's nodes beside it: two allocations per request instead of three per line. The
// buffer is sized first, so it never moves (and leaves no unwiped copy behind).
void build_header_list(Transfer& t,
                       const std::vector<std::pair<std::string_view, std::string_view>>& lines) {
  std::size_t most = 0;
  for (const auto& [name, value] : lines)
    most += name.size() + value.size() + 3;
  t.header_text.reserve(most);
  for (const auto& [name, value] : lines) {
    t.header_text.append(name.data(), name.size());
    if (name.back() == ':') {
      // "Name:" as such: libcurl's form for leaving out a header it would add itself
    } else if (value.empty()) {
      t.header_text.push_back(';'); // libcurl's form for a header sent with an empty value
    } else {
      t.header_text.append(": ");
      t.header_text.append(value.data(), value.size());
    }
    t.header_text.push_back('\0');
  }
  // Lines end at their NUL (names are tokens, values were checked free of NUL).
  t.header_nodes.assign(lines.size(), curl_slist{});
  char* line = t.header_text.data();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    t.header_nodes[i].data = line;
    t.header_nodes[i].next = i + 1 < lines.size() ? &t.header_nodes[i + 1] : nullptr;
    line += std::char_traits<char>::length(line) + 1;
  }
}

} // namespace

std::expected<std::shared_ptr<Transfer>, Error> make_transfer(const std::shared_ptr<Multi>& m,
                                                              Request& req) {
  for (const auto& h : req.headers)
    if (!valid_header(h))
      return std::unexpected(Error{});
  auto t = std::make_shared<Transfer>(m);
  m->load.fetch_add(1, std::memory_order_relaxed);
  const Multi::Easy easy = m->take_easy();
  t->easy = easy.handle;
  t->easy_generation = easy.generation;
  if (!t->easy)
    return std::unexpected(Error{});
  CURL* e = t->easy;

  auto total = core::scaled(req.total_timeout.value_or(m->settings.total_timeout));
  if (easy.total_timeout_cap && *easy.total_timeout_cap < total)
    total = *easy.total_timeout_cap;

  OptionSetter set{e};
  set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  set(CURLOPT_ERRORBUFFER, t->error_buffer);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_PREREQDATA, static_cast<void*>(t.get()));

  t->wipe_body = req.secret_answer;
  t->body_limit = req.body_limit;
  t->body = std::move(req.body);
  t->head_request = req.method == Method::Head;
  switch (req.method) {
  case Method::Get:
    set(CURLOPT_HTTPGET, 1L);
    break;
  case Method::Head:
    // NOBODY would also keep a request body from going out; a HEAD with a body is sent as a
    // custom request below instead, and its answer ends with its head (see complete_head).
    if (t->body.empty())
      set(CURLOPT_NOBODY, 1L);
    break;
  case Method::Post:
    set(CURLOPT_POST, 1L);
    break;
  case Method::Put:
    set(CURLOPT_CUSTOMREQUEST, "PUT");
    break;
  case Method::Patch:
    set(CURLOPT_CUSTOMREQUEST, "PATCH");
    break;
  case Method::Delete:
    set(CURLOPT_CUSTOMREQUEST, "DELETE");
    break;
  }
  if (req.method == Method::Post || !t->body.empty()) {
    // libcurl reads the body in place (no copy that we could not wipe).
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    set(CURLOPT_POSTFIELDS, t->body.data());
    // A body makes libcurl send a POST; the request line keeps the method that was asked for
    // (the texts are literals, so NUL-terminated).
    if (req.method != Method::Post)
      set(CURLOPT_CUSTOMREQUEST, method_text(req.method).data());
    t->head_only = req.method == Method::Head;
  }

  bool has_content_type = false, has_expect = false;
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  lines.reserve(req.headers.size() + 2);
  for (const auto& h : req.headers) {
    if (core::ascii_iequals(h.name, "content-type"))
      has_content_type = true;
    if (core::ascii_iequals(h.name, "expect"))
      has_expect = true;
    lines.emplace_back(h.name, h.value);
  }
  // libcurl would otherwise add a form Content-Type to every body and "Expect: 100-continue" to
  // large ones; neither is ours to add.
  if (!has_content_type)
    lines.emplace_back("Content-Type:", std::string_view());
  if (!has_expect)
    lines.emplace_back("Expect:", std::string_view());
  build_header_list(*t, lines);
  set(CURLOPT_HTTPHEADER, t->header_nodes.data());
  if (!set.ok)
    return std::unexpected(Error{});
  return t;
}

} // namespace http::detail
