#include <cerrno>
#include <charconv>

#include "core/ascii.h"
#include "http/detail.h"

// One transfer: libcurl's callbacks for the answer's head and body, and its hand-over to the
// consumer that waits for it.

namespace http::detail {
namespace {

// libcurl is paused while this much of the body waits for its consumer.
constexpr std::size_t kHighWater = 256 * 1024;
// What an ordinary body buffer is sized for at its first piece: what is left of a declared body,
// up to what may gather before libcurl is paused (one read beyond the high-water mark; a TLS
// record is at most 16 KiB), so that it never grows by copying; for a body of unknown length,
// a few reads' worth.
constexpr std::size_t kPlainMost = kHighWater + 16 * 1024;
constexpr std::size_t kPlainUnknown = 64 * 1024;

} // namespace

Transfer::~Transfer() {
  release_load();
  if (easy) {
    if (in_multi)
      curl_easy_cleanup(easy);
    else
      multi->give_back_easy(easy, easy_generation);
  }
}

void Transfer::release_load() noexcept {
  if (load_released)
    return;
  load_released = true;
  multi->load.fetch_sub(1, std::memory_order_relaxed);
}

void Transfer::on_head_complete() {
  head_ready = true;
  if (!wipe_body)
    declared_length = detail::declared_length(headers);
  if (head_waiter)
    multi->heads_due.push_back(shared_from_this());
}

void Transfer::complete_head(std::optional<Error> failure) {
  if (!failure && head_only && !done) {
    // libcurl took this HEAD for a POST and would wait for a body that the answer never has.
    buffered = BodyChunk{};
    done = true;
    multi->remove(*this); // the connection is closed: it stopped at an unknown point
  }
  if (!failure) {
    std::swap(handed, buffered);
    handed_end = done && !error && buffered.empty();
  }
  complete(head_waiter, waiter_ex, error_code{}, std::move(failure));
}

void Transfer::finish(CURLcode result) {
  auto self = shared_from_this();
  done = true;
  const bool head_was_ready = head_ready;
  if (result != CURLE_OK) {
    error = classify(result);
    error->too_large = too_large;
    error->bad_answer = bad_head;
  }
  if (!head_ready && !error) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    head_ready = true;
  }
  multi->remove(*this);
  if (head_waiter) {
    std::optional<Error> e;
    if (error && !head_was_ready)
      e = error;
    complete_head(std::move(e));
  }
  deliver_body();
}

void Transfer::abort() {
  auto self = shared_from_this();
  multi->remove(*this);
}

void Transfer::deliver_body() {
  if (!body_waiter)
    return;
  if (!buffered.empty()) {
    BodyChunk out;
    std::swap(out, buffered);
    complete(body_waiter, waiter_ex, error_code{}, std::expected<BodyChunk, Error>(std::move(out)));
  } else if (done) {
    if (error)
      complete(body_waiter, waiter_ex, error_code{},
               std::expected<BodyChunk, Error>(std::unexpected(*error)));
    else
      complete(body_waiter, waiter_ex, error_code{}, std::expected<BodyChunk, Error>(BodyChunk{}));
  }
}

void Transfer::resume_if_paused() {
  if (paused && in_multi && buffered.size() < kHighWater) {
    paused = false;
    // May call on_write right away with the data libcurl held back.
    curl_easy_pause(easy, CURLPAUSE_CONT);
    multi->complete_due_heads();
  }
}

Error Transfer::classify(CURLcode code) const {
  Error e;
  e.curl_code = static_cast<int>(code);
  switch (code) {
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT:
  case CURLE_BAD_FUNCTION_ARGUMENT:
  case CURLE_NOT_BUILT_IN:
  case CURLE_FAILED_INIT:
  case CURLE_OUT_OF_MEMORY:
    return e; // refused before any connection was attempted
  default:
    break;
  }
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  long os_errno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno == ETIMEDOUT)
    e.timeout = true;
  e.connect = !connected;
  return e;
}

size_t Transfer::on_header(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->head_ready)
    return len; // trailers
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int v = 0;
      auto digits = line.substr(sp + 1, 3);
      auto r = std::from_chars(digits.data(), digits.data() + 3, v);
      if (r.ec == std::errc{} && r.ptr == digits.data() + 3)
        t->status = v;
    }
    return len;
  }
  if (line.empty()) {
    if (t->status < 200 && t->status != 101)
      return len; // an interim answer: the final one follows
    // A short count makes libcurl fail the transfer and close its connection, so that nothing
    // of a refused answer is read as the next one.
    if (!answer_head_is_sound(t->status, t->headers, t->head_request)) {
      t->bad_head = true;
      return 0;
    }
    t->on_head_complete();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->headers.empty()) {
      auto more = core::trim_blanks(line);
      auto& v = t->headers.back().value;
      if (!more.empty()) {
        if (!v.empty())
          v.push_back(' ');
        v.append(more);
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return len;
  t->headers.push_back(Header{std::string(line.substr(0, colon)),
                              std::string(core::trim_blanks(line.substr(colon + 1)))});
  return len;
}

void Transfer::append_body(const char* data, std::size_t n) {
  received += n;
  if (wipe_body) {
    buffered.secret.insert(buffered.secret.end(), reinterpret_cast<const std::uint8_t*>(data),
                           reinterpret_cast<const std::uint8_t*>(data) + n);
    return;
  }
  std::string& b = buffered.plain;
  if (b.empty()) {
    // Sized once for what is likely to come before the consumer takes it, so that the pieces
    // of one read are not copied again as the buffer grows.
    std::size_t want = kPlainUnknown;
    if (declared_length && *declared_length >= received)
      want = std::min<std::uint64_t>(kPlainMost, *declared_length - received + n);
    b.reserve(std::max(want, n));
  }
  b.append(data, n);
}

size_t Transfer::on_write(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->buffered.size() >= kHighWater) {
    t->paused = true;
    count_pause();
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->head_ready) {
    // A head that ended without the line that would have been checked: the same check here.
    if (!answer_head_is_sound(t->status, t->headers, t->head_request)) {
      t->bad_head = true;
      return 0;
    }
    t->on_head_complete();
  }
  if (t->body_limit && t->received + len > *t->body_limit) {
    // Over the limit: what was held is wiped and the transfer ends here (a short count is
    // libcurl's write error), before the piece is copied anywhere.
    t->too_large = true;
    count_limit_stop();
    core::wipe(t->buffered.secret);
    core::wipe(t->buffered.plain);
    return 0;
  }
  t->append_body(buf, len);
  t->deliver_body();
  return len;
}

int Transfer::on_prereq(void* clientp, char*, char* local_ip, int, int local_port) {
  auto* t = static_cast<Transfer*>(clientp);
  t->connected = true;
  t->multi->claim_connection(*t, local_ip, local_port);
  return CURL_PREREQFUNC_OK;
}

} // namespace http::detail
