#pragma once
// Internals of the libcurl client: one multi handle per lane, each driven on its own serial
// executor (see runtime::serial_executor).
#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/idle_release.h"
#include "http/testing.h"

namespace http::detail {

using boost::system::error_code;

// A piece of an answer body on its way to its consumer, in the kind of buffer its request asked
// for (see Request::secret_answer): one of the two is used, the other stays empty.
struct BodyChunk {
  core::SecretBytes secret;
  std::string plain;
  bool empty() const noexcept { return secret.empty() && plain.empty(); }
  std::size_t size() const noexcept { return secret.size() + plain.size(); }
};

using HeadHandler = asio::any_completion_handler<void(error_code, std::optional<Error>)>;
using BodyHandler = asio::any_completion_handler<void(error_code, std::expected<BodyChunk, Error>)>;

struct SocketState {
  std::unique_ptr<asio::posix::stream_descriptor> d;
  std::uint64_t generation = 0;
  int want = 0;      // CURL_POLL_IN / CURL_POLL_OUT bits
  bool owned = true; // opened (and closed) through our callbacks
  bool reading = false;
  bool writing = false;
};

struct Multi : std::enable_shared_from_this<Multi> {
  Multi(asio::any_io_executor ex, ClientSettings s);
  Multi(asio::any_io_executor ex, ClientSettings s, const testing::Overrides& o);
  ~Multi();

  // Everything below is touched on the serial executor only.
  void add(std::shared_ptr<Transfer> t);
  void remove(Transfer& t); // drops the easy handle from the multi handle
  void action(curl_socket_t s, int ev_bitmask);
  void check_done();
  void complete_due_heads(); // the heads that arrived during the last call into libcurl
  void arm(curl_socket_t s);
  // The socket's state while it is still the one of that generation (libcurl neither closed it
  // nor opened another under the same number since), else null.
  SocketState* socket_of(curl_socket_t s, std::uint64_t generation);
  // For a wait on a socket that has just ended: the lane and that socket's state, or a null
  // state when either is gone.
  static std::pair<std::shared_ptr<Multi>, SocketState*>
  still_there(const std::weak_ptr<Multi>& lane, curl_socket_t s, std::uint64_t generation);
  // The runtime is shutting down (no thread runs any more): every transfer is dropped with its
  // waiters, which would otherwise keep each other and this lane alive for good.
  void drop_all();
  void register_for_shutdown(); // once, right after construction
  // A multi handle with the lane's callbacks and limits (null if libcurl has none to give).
  CURLM* open_multi();
  // Closes the descriptors libcurl has not closed itself and forgets every socket (once the
  // multi handle is gone).
  void forget_sockets();

  // Giving back what the lane holds once it has gone a while without a transfer
  // (idle_release.cpp).
  void fell_idle(); // the last transfer has left the lane
  void arm_release(IdleSpell::Clock::time_point at);
  void release_idle(); // closes the kept connections, drops the spare easy handles, trims the heap

  static int on_socket(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* m, long timeout_ms, void* userp);
  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* clientp, curl_socket_t item);

  asio::any_io_executor executor;
  const asio::execution_context* context; // the worker the lane runs on
  asio::any_io_executor serial;           // runs one handler at a time
  ClientSettings settings;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  IdleSpell idle_spell;
  asio::steady_timer release_timer;
  std::function<void(std::function<void()>)> release_timer_stand_in; // tests only
  // libcurl's latest wish for its time-out call (none: no call wanted), and the timer's state.
  // The timer may run ahead of the wish; it then waits again instead of calling libcurl.
  std::optional<asio::steady_timer::time_point> timeout_wanted;
  bool timer_armed = false;
  bool timeout_posted = false;
  bool timeout_due = false; // libcurl wants its time-out call now
  int in_libcurl = 0;       // inside a call into libcurl made by add() or action()
  void post_timeout();
  void arm_timer(asio::steady_timer::time_point at);
  std::unordered_map<curl_socket_t, SocketState> sockets;
  std::uint64_t next_generation = 1;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<std::shared_ptr<Transfer>> heads_due;
  // Requests given to this lane that have not left it yet (read by any thread to pick a lane).
  std::atomic<unsigned> load{0};

  // Easy handles of finished transfers, kept for the next requests of this lane with the
  // options that every request shares already set: building and setting up one from scratch
  // costs more than the whole of a small relayed answer. A handle belongs to the generation of
  // the test overrides it was set up with; one from an older generation is not kept.
  struct Easy {
    CURL* handle = nullptr;
    std::uint64_t generation = 0;
    std::optional<std::chrono::milliseconds> total_timeout_cap;
  };
  Easy take_easy();
  void give_back_easy(CURL* e, std::uint64_t generation) noexcept;
  bool set_up_easy(CURL* e, std::optional<std::chrono::milliseconds> connect_timeout,
                   curl_slist* connect_to, bool hooked);
  static int on_debug(CURL* e, curl_infotype type, char*, size_t, void*);
  std::mutex idle_easy_mutex;
  std::vector<CURL*> idle_easy;                 // guarded by idle_easy_mutex
  std::optional<std::uint64_t> idle_generation; // guarded by idle_easy_mutex
  testing::Overrides idle_overrides;            // guarded by idle_easy_mutex
  curl_slist* idle_connect_to = nullptr;        // guarded by idle_easy_mutex
  std::vector<curl_slist*> connect_to_lists;    // guarded by idle_easy_mutex; freed last
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(std::shared_ptr<Multi> m) : multi(std::move(m)) {}
  ~Transfer();

  // On the lane's serial executor only.
  void on_head_complete();
  void complete_head(std::optional<Error> failure);
  void finish(CURLcode result);
  void abort();                 // the consumer is gone
  void release_load() noexcept; // once, when the transfer leaves its lane
  void deliver_body();
  void resume_if_paused();
  Error classify(CURLcode code) const;

  static size_t on_header(char* buf, size_t size, size_t n, void* userp);
  static size_t on_write(char* buf, size_t size, size_t n, void* userp);
  static int on_prereq(void* clientp, char*, char*, int, int);

  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  // The request's header lines: libcurl's list, whose nodes point into header_text. Released
  // (and wiped) after the easy handle, in the destructor.
  core::SecretString header_text;
  std::vector<curl_slist> header_nodes;
  std::uint64_t easy_generation = 0; // see Multi::Easy
  core::SecretString body;           // the request body; libcurl reads it in place
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The answer's head, complete once head_ready is set: by its blank line, as this transfer's
  // own reading of the lines finds it (see on_header), never by libcurl's word alone.
  int status = 0;
  std::vector<Header> headers;
  bool head_ready = false;
  bool expect_status_line = true; // the next line of the head starts an answer (or an interim one)
  bool connected = false;         // the connection was set up (libcurl's pre-request callback ran)
  bool head_only = false;         // a HEAD sent with a body: the answer ends with its head
  bool head_request = false;      // a HEAD: the answer has no body whatever its head says

  // The body arriving, in a wiping buffer unless the request said its answer carries no secret.
  bool wipe_body = true;
  BodyChunk buffered;
  std::optional<std::uint64_t> declared_length; // the answer's Content-Length, once its head is in
  std::uint64_t received = 0;                   // body bytes so far
  std::optional<std::size_t> body_limit;
  bool too_large = false; // the body passed body_limit: the transfer was stopped
  bool bad_head = false;  // the head was refused (answer_head_is_sound): the transfer was stopped
  void append_body(const char* data, std::size_t n);
  void keep_no_bytes_past_the_body(); // the body is whole by its declared length
  bool paused = false;
  bool done = false;
  bool in_multi = false;
  bool load_released = false;
  std::optional<Error> error; // the outcome when done with a failure

  // Handed to the consumer with the head (set on the serial executor before the head waiter
  // resumes, then touched by the consumer only): the body that had already arrived, and whether
  // that was all of it.
  BodyChunk handed;
  bool handed_end = false;

  HeadHandler head_waiter;
  BodyHandler body_waiter;
  asio::any_io_executor waiter_ex; // where the waiting coroutine resumes
  std::uint64_t waiter_seq = 0;
  std::atomic<std::uint64_t> seq_source{0};
};

// Sets options on one easy handle and remembers whether every one of them took.
struct OptionSetter {
  CURL* e;
  bool ok = true;
  template <class V> void operator()(CURLoption o, V v) {
    ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK;
  }
};

// Resumes the waiter on its own executor, never inline: the caller is inside libcurl. Deferred:
// the waiter is the continuation of this work, so it runs next on this thread instead of waking
// another one (the same holds for the hand-overs to a lane's serial executor).
template <class H, class A, class B> void complete(H& stored, asio::any_io_executor ex, A a, B b) {
  // Held through a pointer: the type-erased handler must never be copied on the way.
  // (Boost 1.81's move assignment of any_completion_handler recurses; only construct/swap.)
  auto h = std::make_unique<H>(std::move(stored));
  asio::defer(ex, [h = std::move(h), a = std::move(a), b = std::move(b)]() mutable {
    std::move (*h)(std::move(a), std::move(b));
  });
}

// The body length that header lines declare with a well-formed Content-Length, if any; none
// when they also carry a Transfer-Encoding, which frames the body instead.
std::optional<std::uint64_t> declared_length(const std::vector<Header>& headers);

// Whether a final answer's head is sound and frames its body one way only, the way libcurl
// reads it: a status from 200 to 599 (so not a 101: we never ask to switch protocols), header
// names that are tokens, Content-Length values that are all the same one number, and, when a
// body follows, no transfer coding but chunked. An answer that fails is refused and its
// connection closed (RFC 9112 6.3).
bool answer_head_is_sound(int status, const std::vector<Header>& headers, bool head_request);

// The test overrides (see testing.h) and the generation they belong to, which moves at every
// change; and the counts of pauses and limit stops that testing::pause_count and
// testing::limit_stop_count report.
testing::Overrides current_overrides();
std::uint64_t overrides_generation();
void count_pause();
void count_limit_stop();

// Whether the current overrides carry a lane hook (testing::Overrides::lane_hook): one relaxed
// load on the lane's own paths, the whole cost of the hook in the program, which never sets one.
extern std::atomic<bool> g_lane_hook_set;
inline bool lane_hook_set() noexcept {
  return g_lane_hook_set.load(std::memory_order_relaxed);
}
void run_lane_hook(testing::LaneMoment moment, int socket);
// The same for testing::Overrides::tls_context_hook.
extern std::atomic<bool> g_tls_context_hook_set;
inline bool tls_context_hook_set() noexcept {
  return g_tls_context_hook_set.load(std::memory_order_relaxed);
}
void run_tls_context_hook(void* ssl_ctx);

// A transfer for the request on the lane, its easy handle set up; not yet given to the lane.
std::expected<std::shared_ptr<Transfer>, Error> make_transfer(const std::shared_ptr<Multi>& m,
                                                              Request& req);

} // namespace http::detail
