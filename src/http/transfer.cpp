#include <openssl/ssl.h>

#include <cerrno>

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

// The status of a status line (RFC 9112 4): "HTTP/", a digit, ".", a digit, one space, three
// digits, then a space and the reason, or the end of the line. Anything else: none. The one
// reading of the status; libcurl's own is laxer (it skips blanks before the digits).
std::optional<int> status_of(std::string_view line) {
  constexpr std::string_view kVersion = "HTTP/";
  if (line.size() < 12 || !line.starts_with(kVersion) || !core::is_ascii_digit(line[5]) ||
      line[6] != '.' || !core::is_ascii_digit(line[7]) || line[8] != ' ')
    return std::nullopt;
  int status = 0;
  for (char c : line.substr(9, 3)) {
    if (!core::is_ascii_digit(c))
      return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (line.size() > 12 && line[12] != ' ')
    return std::nullopt;
  return status;
}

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
    error->bad_answer = error->bad_answer || bad_head;
  }
  if (!head_ready && (!error || (status != 0 && !error->timeout))) {
    // The connection ended inside the head, after its status line: libcurl then takes what came
    // as the whole of it without an error, or fails as for a body cut short. No head means
    // no answer, whatever libcurl says: the answer is refused, as one with an unsound head.
    if (!error)
      error = Error{};
    error->bad_answer = true;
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
  // libcurl's own refusals of an answer's head (a status line it cannot read, say) come after
  // the connection was set up; the answer is refused as ours are.
  if (connected && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY)) {
    e.bad_answer = true;
    return e;
  }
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
  // A short count makes libcurl fail the transfer and close its connection, so that nothing of a
  // refused answer is read as the next one.
  auto refuse = [t] {
    t->bad_head = true;
    return size_t{0};
  };
  // libcurl hands over one line at a time with its end, LF or CR LF.
  std::string_view line(buf, len);
  if (line.ends_with('\n'))
    line.remove_suffix(1);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  // Any other CR, or a NUL, is a line this reading cannot take: libcurl ends the head at a line
  // that starts with a CR, where this reading would see a header, and the two would disagree on
  // where the body begins. A CR inside a value is refused too (RFC 9112 2.2), never passed on.
  if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
    return refuse();
  if (t->expect_status_line) {
    t->expect_status_line = false;
    t->headers.clear();
    // A 101 is refused at once: we never ask to switch protocols, and libcurl would wait for
    // what follows one until the time-out.
    const std::optional<int> status = status_of(line);
    if (!status || *status == 101)
      return refuse();
    t->status = *status;
    return len;
  }
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200 && t->status != 101) {
      t->expect_status_line = true; // an interim answer: the final one follows
      return len;
    }
    if (!answer_head_is_sound(t->status, t->headers, t->head_request))
      return refuse();
    t->on_head_complete();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the value before it (RFC 9112 5.2); one right after the status line
    // continues nothing and is ignored (RFC 9112 2.2).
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
  // libcurl fails a head with a line that has no colon before it gets here. Names are checked
  // with the whole head (answer_head_is_sound).
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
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
    // libcurl found the end of a head that this reading has not: whatever it now takes for the
    // body could be head lines. The answer is refused (on_header refuses any line the two could
    // read apart, so this is the last guard, not a path that sound answers take).
    t->bad_head = true;
    return 0;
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
  if (t->declared_length && t->received == *t->declared_length)
    t->keep_no_bytes_past_the_body();
  t->deliver_body();
  return len;
}

void Transfer::keep_no_bytes_past_the_body() {
  // libcurl reads a body of declared length no further than that length, but OpenSSL decrypts a
  // whole record at a time: whatever the service sent after the body in the same record stays in
  // OpenSSL's buffer. libcurl's check of a kept connection before its reuse only polls the
  // socket, so the next request on this connection would take those bytes for its answer. The
  // connection is closed when this transfer ends instead of being kept. libcurl reads this
  // option only then, whether this piece came from a read or from a resumption after a pause.
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
      tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
    return; // no TLS: what follows the body stays in the socket, where libcurl looks
  if (SSL_has_pending(static_cast<const SSL*>(tls->internals)))
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

int Transfer::on_prereq(void* clientp, char*, char*, int, int) {
  static_cast<Transfer*>(clientp)->connected = true;
  return CURL_PREREQFUNC_OK;
}

} // namespace http::detail
