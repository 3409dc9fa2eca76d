#include "http/client.h"

#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/ascii.h"
#include "http/detail.h"
#include "http/testing.h"
#include "runtime/pool.h"

// The public surface: requests, answers and the client that picks a lane for each request; the
// lane, a transfer and the building of a request have files of their own.

namespace http {

namespace detail {
namespace {

std::mutex g_overrides_mutex;
testing::Overrides g_overrides;
std::atomic<std::uint64_t> g_overrides_generation{0}; // moves at every set_overrides
std::atomic<std::uint64_t> g_pauses{0};
std::atomic<std::uint64_t> g_limit_stops{0};

// libcurl's own heap, wiped on release. It builds each request's head in a buffer of its own
// (the bearer token, the agent's token, the device-context cookie), puts small form bodies
// there too (authorization codes, verifiers, refresh tokens), and passes every answer (token
// answers among them) through its receive buffer; all of them it releases with a plain free.
// So every block it gives back, and the old block of every move, is overwritten first.
void wipe_block(void* p) noexcept {
  explicit_bzero(p, malloc_usable_size(p));
}

void* wiping_malloc(std::size_t n) {
  return std::malloc(n);
}

void wiping_free(void* p) {
  if (p == nullptr)
    return;
  wipe_block(p);
  std::free(p);
}

void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr)
    return std::malloc(n);
  const std::size_t held = malloc_usable_size(p);
  if (n <= held)
    return p; // it fits where it is: nothing is left behind
  // A plain realloc could move the bytes and free the old block unwiped.
  void* moved = std::malloc(n);
  if (moved == nullptr)
    return nullptr; // the old block stays the caller's, as with realloc
  std::memcpy(moved, p, held);
  wiping_free(p);
  return moved;
}

char* wiping_strdup(const char* s) {
  return ::strdup(s);
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before anything else of libcurl's runs: it takes the allocator only at its first set-up.
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                         wiping_strdup, wiping_calloc);
    // A streamed answer passes through body buffers of up to a few hundred KiB, one freed as
    // the next is taken. With glibc's default trimming each free handed the pages back to the
    // system and the next buffer faulted them in again: for 1 MiB answers that cost more CPU
    // than the copying and the TLS together. The freed space is kept for reuse instead (at
    // most this much at the top of each thread's heap, until its lane falls idle: see
    // idle_release.h); buffers stay below the fixed mmap threshold, so they never take a
    // mapping of their own either.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, kHeapTopKept);
  });
}

} // namespace

std::atomic<bool> g_lane_hook_set{false};

void run_lane_hook(testing::LaneMoment moment, int socket) {
  std::function<void(testing::LaneMoment, int)> hook;
  {
    std::lock_guard lk(g_overrides_mutex);
    hook = g_overrides.lane_hook;
  }
  if (hook)
    hook(moment, socket);
}

std::atomic<bool> g_tls_context_hook_set{false};

void run_tls_context_hook(void* ssl_ctx) {
  std::function<void(void*)> hook;
  {
    std::lock_guard lk(g_overrides_mutex);
    hook = g_overrides.tls_context_hook;
  }
  if (hook)
    hook(ssl_ctx);
}

testing::Overrides current_overrides() {
  std::lock_guard lk(g_overrides_mutex);
  return g_overrides;
}

std::uint64_t overrides_generation() {
  return g_overrides_generation.load(std::memory_order_acquire);
}

void count_pause() {
  g_pauses.fetch_add(1, std::memory_order_relaxed);
}

void count_limit_stop() {
  g_limit_stops.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A Content-Length element: one decimal number, nothing else.
std::optional<std::uint64_t> length_element(std::string_view text) {
  if (text.empty() || text.size() > 20)
    return std::nullopt;
  std::uint64_t n = 0; // from_chars takes digits only: no sign, no blank
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size())
    return std::nullopt;
  return n;
}

} // namespace

std::optional<std::uint64_t> declared_length(const std::vector<Header>& headers) {
  // A Transfer-Encoding overrides any Content-Length (RFC 9112, 6.3): libcurl then reads the
  // body by its chunks, and the stray length must not make us refuse a body it does not frame.
  const std::string* length = nullptr;
  for (const auto& h : headers) {
    if (core::ascii_iequals(h.name, "transfer-encoding"))
      return std::nullopt;
    if (!length && core::ascii_iequals(h.name, "content-length"))
      length = &h.value;
  }
  if (!length)
    return std::nullopt;
  // A list of equal values ("5, 5") stands for one (see answer_head_is_sound).
  return length_element(core::first_list_element(*length));
}

bool answer_head_is_sound(int status, const std::vector<Header>& headers, bool head_request) {
  // A final answer has a status from 200 to 599. Interim answers never get here, and a 101 is
  // none of ours: we never ask for an upgrade, and libcurl would take the rest of the connection
  // for the body.
  if (status < 200 || status > 599)
    return false;
  std::optional<std::uint64_t> length;
  bool coded = false;
  bool chunked_alone = true;
  std::size_t codings = 0;
  for (const auto& h : headers) {
    // "Content-Length : 5" or "Content-Length\v: 5" is no Content-Length to libcurl, but may be
    // one to whoever reads the answer after us: a name that is not a token is refused rather
    // than passed on.
    if (!core::is_token(h.name))
      return false;
    if (core::ascii_iequals(h.name, "content-length")) {
      // Every value (unfolded) must be the same one number; libcurl frames by the last line and
      // by the leading digits of a value ("5 0"), others by the first (RFC 9112 6.3).
      bool sound = true;
      core::for_each_list_element(h.value, [&](std::string_view e) {
        auto n = length_element(e);
        if (!n || (length && *length != *n))
          sound = false;
        else
          length = n;
      });
      if (!sound)
        return false;
    } else if (core::ascii_iequals(h.name, "transfer-encoding")) {
      coded = true;
      core::for_each_list_element(h.value, [&](std::string_view e) {
        if (e.empty())
          return;
        ++codings;
        if (!core::ascii_iequals(e, "chunked"))
          chunked_alone = false;
      });
    }
  }
  // libcurl undoes chunked only: any other transfer coding would reach the consumer still
  // applied, as if it were the body. Answers without a body carry no coded bytes.
  const bool has_body = !head_request && status != 204 && status != 304;
  if (coded && has_body && !(codings == 1 && chunked_alone))
    return false;
  return true;
}

} // namespace detail

using detail::error_code;

std::optional<Method> method_from_text(std::string_view text) {
  if (text == "GET")
    return Method::Get;
  if (text == "HEAD")
    return Method::Head;
  if (text == "POST")
    return Method::Post;
  if (text == "PUT")
    return Method::Put;
  if (text == "PATCH")
    return Method::Patch;
  if (text == "DELETE")
    return Method::Delete;
  return std::nullopt;
}

std::string_view method_text(Method m) {
  switch (m) {
  case Method::Get:
    return "GET";
  case Method::Head:
    return "HEAD";
  case Method::Post:
    return "POST";
  case Method::Put:
    return "PUT";
  case Method::Patch:
    return "PATCH";
  case Method::Delete:
    return "DELETE";
  }
  return "GET";
}

Request::~Request() {
  for (auto& h : headers)
    core::wipe(h.value);
  core::wipe(body);
}

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Response old(std::move(*this));
    t_ = std::move(o.t_);
  }
  return *this;
}

namespace {
// Drops a transfer from its client on its lane, or, should the io_context go away before the
// posted job runs, when the job is destroyed (no runtime thread is left running then).
struct AbortOnRelease {
  std::shared_ptr<detail::Transfer> t;
  AbortOnRelease(std::shared_ptr<detail::Transfer> x) : t(std::move(x)) {}
  AbortOnRelease(AbortOnRelease&&) noexcept = default;
  AbortOnRelease(const AbortOnRelease&) = delete;
  ~AbortOnRelease() {
    if (t)
      t->abort();
  }
};
} // namespace

Response::~Response() {
  if (!t_)
    return;
  // A transfer that ended before its head was handed over has already left the client.
  if (t_->handed_end)
    return;
  auto serial = t_->multi->serial;
  asio::defer(serial, [g = AbortOnRelease(std::move(t_))] {});
}

int Response::status() const {
  return t_ ? t_->status : 0;
}

const std::vector<Header>& Response::headers() const {
  static const std::vector<Header> none;
  return t_ ? t_->headers : none;
}

const std::string* Response::find_header(std::string_view name) const {
  for (const auto& h : headers())
    if (core::ascii_iequals(h.name, name))
      return &h.value;
  return nullptr;
}

std::optional<std::size_t> Response::body_limit() const {
  return t_ ? t_->body_limit : std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  return detail::declared_length(headers());
}

namespace {

using BodyResult = std::expected<detail::BodyChunk, Error>;

// Parks the calling coroutine on the transfer's lane: its handler goes into `waiter` (the head or
// the body waiter of the transfer), then `start` runs there. A cancellation resumes it with
// operation_aborted, and an empty result, as long as it is still that waiter; `on_cancel` runs
// first. The handler is handed to the lane by dispatch: on the lane's own thread (the relay's
// case) that runs at once instead of costing another turn of the worker's queue and poll; the
// waiter itself is always resumed through `complete`, never inline.
template <class Result, class Start, class OnCancel>
asio::awaitable<Result>
wait_on_lane(std::shared_ptr<detail::Transfer> t, asio::cancellation_slot cancel,
             asio::any_completion_handler<void(error_code, Result)> detail::Transfer::*waiter,
             Start start, OnCancel on_cancel) {
  using Handler = asio::any_completion_handler<void(error_code, Result)>;
  auto init = [t, cancel, waiter, start, on_cancel](auto handler) {
    auto seq = ++t->seq_source;
    auto slot = cancel.is_connected() ? cancel : asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, t->multi->executor);
    asio::dispatch(t->multi->serial, [t, seq, ex, waiter, start,
                                      h = std::make_unique<Handler>(std::move(handler))]() mutable {
      ((*t).*waiter).swap(*h);
      t->waiter_ex = ex;
      t->waiter_seq = seq;
      start(t);
    });
    if (slot.is_connected()) {
      std::weak_ptr<detail::Transfer> w = t;
      slot.assign([w, seq, waiter, on_cancel](asio::cancellation_type) {
        auto tt = w.lock();
        if (!tt)
          return;
        asio::post(tt->multi->serial, [tt, seq, waiter, on_cancel] {
          Handler& stored = (*tt).*waiter;
          if (stored && tt->waiter_seq == seq) {
            on_cancel(*tt);
            detail::complete(stored, tt->waiter_ex, error_code(asio::error::operation_aborted),
                             Result{});
          }
        });
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Result)>(
      std::move(init), asio::use_awaitable);
}

// The two waits are plain functions returning the awaitable, so that no lambda temporary sits
// inside a co_await expression (g++ 12 destroys such temporaries twice).
asio::awaitable<BodyResult> wait_body(std::shared_ptr<detail::Transfer> t,
                                      asio::cancellation_slot cancel) {
  // A cancelled body wait only resumes the reader; the transfer goes when its answer is released.
  return wait_on_lane<BodyResult>(
      std::move(t), cancel, &detail::Transfer::body_waiter,
      [](const std::shared_ptr<detail::Transfer>& tt) {
        tt->deliver_body();
        tt->resume_if_paused();
      },
      [](detail::Transfer&) {});
}

asio::awaitable<std::optional<Error>> wait_head(std::shared_ptr<detail::Transfer> t,
                                                asio::cancellation_slot cancel) {
  // A cancelled head wait drops the request: nobody is left to take its answer.
  return wait_on_lane<std::optional<Error>>(
      std::move(t), cancel, &detail::Transfer::head_waiter,
      [](const std::shared_ptr<detail::Transfer>& tt) { tt->multi->add(tt); },
      [](detail::Transfer& tt) { tt.abort(); });
}

} // namespace

namespace {

// A piece's bytes in the kind of buffer the caller reads: moved when the request asked for that
// kind, else copied.
template <class Bytes> Bytes take(detail::BodyChunk& c) {
  if constexpr (std::is_same_v<Bytes, core::SecretBytes>) {
    if (!c.plain.empty())
      return core::SecretBytes(c.plain.begin(), c.plain.end());
    return std::move(c.secret);
  } else {
    if (!c.secret.empty())
      return std::string(c.secret.begin(), c.secret.end());
    return std::move(c.plain);
  }
}

template <class Bytes> std::optional<Bytes> ready_piece(detail::Transfer* t) {
  if (!t)
    return Bytes{};
  if (!t->handed.empty()) {
    detail::BodyChunk c;
    std::swap(c, t->handed);
    return take<Bytes>(c);
  }
  if (t->handed_end)
    return Bytes{};
  return std::nullopt;
}

template <class Bytes>
asio::awaitable<std::expected<Bytes, Error>> read_piece(std::shared_ptr<detail::Transfer> t,
                                                        asio::cancellation_slot cancel) {
  // What came with the head needs no trip to the lane.
  if (std::optional<Bytes> at_hand = ready_piece<Bytes>(t.get())) {
    std::expected<Bytes, Error> r(std::move(*at_hand));
    co_return r;
  }
  auto wait = wait_body(t, cancel);
  BodyResult got = co_await std::move(wait);
  std::expected<Bytes, Error> r = got ? std::expected<Bytes, Error>(take<Bytes>(*got))
                                      : std::expected<Bytes, Error>(std::unexpect, got.error());
  co_return r;
}

} // namespace

std::optional<core::SecretBytes> Response::read_ready() {
  return ready_piece<core::SecretBytes>(t_.get());
}

asio::awaitable<std::expected<core::SecretBytes, Error>>
Response::read_some(asio::cancellation_slot cancel) {
  return read_piece<core::SecretBytes>(t_, cancel);
}

std::optional<std::string> Response::read_ready_text() {
  return ready_piece<std::string>(t_.get());
}

asio::awaitable<std::expected<std::string, Error>>
Response::read_text(asio::cancellation_slot cancel) {
  return read_piece<std::string>(t_, cancel);
}

Client::~Client() = default;

const ClientSettings& Client::settings() const noexcept {
  return lanes_.front()->settings;
}
asio::any_io_executor Client::executor() const noexcept {
  return lanes_.front()->executor;
}

const std::shared_ptr<detail::Multi>&
Client::pick_lane(const asio::any_io_executor& caller) const noexcept {
  const asio::execution_context* here = runtime::context_of(caller);
  for (const auto& lane : lanes_)
    if (lane->context == here)
      return lane;
  const std::shared_ptr<detail::Multi>* best = &lanes_.front();
  unsigned best_load = (*best)->load.load(std::memory_order_relaxed);
  for (const auto& lane : lanes_) {
    if (best_load == 0)
      break;
    const unsigned l = lane->load.load(std::memory_order_relaxed);
    if (l < best_load) {
      best = &lane;
      best_load = l;
    }
  }
  return *best;
}

asio::awaitable<std::expected<Response, Error>> Client::send(Request request,
                                                             asio::cancellation_slot cancel) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto made = detail::make_transfer(pick_lane(caller), request);
  if (!made)
    co_return std::unexpected(made.error());
  std::shared_ptr<detail::Transfer> t = std::move(*made);
  auto wait = wait_head(t, cancel);
  std::optional<Error> failed = co_await std::move(wait);
  if (failed)
    co_return std::unexpected(*failed);
  // Built as a named value first: g++ 12 mishandles some temporaries in co_return.
  std::expected<Response, Error> out(std::in_place, std::move(t));
  co_return out;
}

namespace {

std::expected<std::shared_ptr<Client>, Error> make_client(asio::any_io_executor ex,
                                                          ClientSettings s) {
  detail::global_init();
  if (!s.ca_file.empty()) {
    const int probe = ::open(s.ca_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0)
      return std::unexpected(Error{});
    ::close(probe);
  }
  std::vector<std::shared_ptr<detail::Multi>> lanes;
  for (const auto& worker : runtime::worker_executors(ex)) {
    auto m = std::make_shared<detail::Multi>(worker, s);
    if (!m->multi)
      return std::unexpected(Error{});
    m->register_for_shutdown();
    lanes.push_back(std::move(m));
  }
  return std::make_shared<Client>(std::move(lanes));
}

} // namespace

ClientSettings sign_in_client_settings(const core::Settings& settings) {
  ClientSettings s;
  s.user_agent = std::string(kUserAgent);
  s.protocols = "https";
  s.environment_proxy = true;
  s.connect_timeout = kSignInConnectTimeout;
  s.total_timeout = kSignInTotalTimeout;
  s.ca_file = settings.ca_file;
  return s;
}

std::expected<std::shared_ptr<Client>, core::LoginPhase>
build_http_client(asio::any_io_executor ex, const core::Settings& settings) {
  auto c = make_client(ex, sign_in_client_settings(settings));
  if (!c)
    return std::unexpected(log_request_failure(c.error()));
  return *c;
}

std::expected<std::shared_ptr<Client>, Error>
build_loopback_client(asio::any_io_executor ex, std::chrono::milliseconds total_timeout) {
  ClientSettings s;
  s.protocols = "http";
  s.environment_proxy = false;
  s.connect_timeout = total_timeout;
  s.total_timeout = total_timeout;
  return make_client(ex, std::move(s));
}

namespace testing {
void set_overrides(Overrides o) {
  std::lock_guard lk(detail::g_overrides_mutex);
  detail::g_lane_hook_set.store(static_cast<bool>(o.lane_hook), std::memory_order_relaxed);
  detail::g_tls_context_hook_set.store(static_cast<bool>(o.tls_context_hook),
                                       std::memory_order_relaxed);
  detail::g_overrides = std::move(o);
  detail::g_overrides_generation.fetch_add(1, std::memory_order_release);
}
void clear_overrides() {
  set_overrides({});
}
std::uint64_t pause_count() {
  return detail::g_pauses.load();
}
std::uint64_t limit_stop_count() {
  return detail::g_limit_stops.load();
}
} // namespace testing

} // namespace http
