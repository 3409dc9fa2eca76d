#include "http/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>

#include "http/detail.h"
#include "http/testing.h"
#include "runtime/pool.h"

namespace http {

namespace detail {
namespace {

// libcurl is paused while this much of the body waits for its consumer.
constexpr std::size_t kHighWater = 256 * 1024;
// libcurl's receive buffer: how much one read may hand over at once. Allocated per request:
// larger ones made the allocator's work per small answer dearer than what they saved.
constexpr long kReceiveBuffer = 64 * 1024;
// Connections a client keeps open for reuse once their transfers are done.
constexpr long kMaxIdleConnections = 256;
// Easy handles a lane keeps for reuse.
constexpr std::size_t kMaxIdleEasy = 64;

std::mutex g_overrides_mutex;
testing::Overrides g_overrides;
std::atomic<std::uint64_t> g_overrides_generation{0}; // moves at every set_overrides
std::atomic<std::uint64_t> g_pauses{0};

testing::Overrides current_overrides() {
  std::lock_guard lk(g_overrides_mutex);
  return g_overrides;
}

// Sets options on one easy handle and remembers whether every one of them took.
struct OptionSetter {
  CURL* e;
  bool ok = true;
  template <class V> void operator()(CURLoption o, V v) {
    ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK;
  }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9')
    return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const Header& h) {
  if (h.name.empty())
    return false;
  for (unsigned char c : h.name)
    if (!is_token_char(c))
      return false;
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0')
      return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x += 32;
    if (y >= 'A' && y <= 'Z')
      y += 32;
    if (x != y)
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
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

// Resumes the waiter on its own executor, never inline: the caller is inside libcurl. Deferred:
// the waiter is the continuation of this work, so it runs next on this thread instead of waking
// another one (the same holds for the hand-overs to a lane's serial executor below).
template <class H, class A, class B> void complete(H& stored, asio::any_io_executor ex, A a, B b) {
  // Held through a pointer: the type-erased handler must never be copied on the way.
  // (Boost 1.81's move assignment of any_completion_handler recurses; only construct/swap.)
  auto h = std::make_unique<H>(std::move(stored));
  asio::defer(ex, [h = std::move(h), a = std::move(a), b = std::move(b)]() mutable {
    std::move (*h)(std::move(a), std::move(b));
  });
}

// Known to each worker context that runs lanes: when the context shuts down, transfers still
// in flight are dropped (a lane and its transfers hold each other until a transfer ends).
struct LaneShutdown : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit LaneShutdown(asio::execution_context& c) : asio::execution_context::service(c) {}
  void shutdown() override {
    std::vector<std::weak_ptr<Multi>> all;
    {
      std::lock_guard lk(m);
      all.swap(lanes);
    }
    for (auto& w : all)
      if (auto lane = w.lock())
        lane->drop_all();
  }
  void add(std::weak_ptr<Multi> lane) {
    std::lock_guard lk(m);
    std::erase_if(lanes, [](const auto& w) { return w.expired(); });
    lanes.push_back(std::move(lane));
  }
  std::mutex m;
  std::vector<std::weak_ptr<Multi>> lanes;
};
asio::execution_context::id LaneShutdown::id;

} // namespace

// ---- Multi ---------------------------------------------------------------------------------

Multi::Easy Multi::take_easy() {
  const std::uint64_t generation = g_overrides_generation.load(std::memory_order_acquire);
  Easy out;
  std::optional<std::chrono::milliseconds> connect_timeout;
  curl_slist* connect_to = nullptr;
  std::vector<CURL*> stale;
  {
    std::lock_guard lk(idle_easy_mutex);
    if (idle_generation != generation) {
      stale.swap(idle_easy);
      idle_generation = generation;
      idle_overrides = current_overrides();
      idle_connect_to = nullptr;
      for (const auto& c : idle_overrides.connect_to) {
        curl_slist* next = curl_slist_append(idle_connect_to, c.c_str());
        if (!next)
          break; // the handles go without what is left; requests to the fakes then fail
        idle_connect_to = next;
      }
      if (idle_connect_to)
        connect_to_lists.push_back(idle_connect_to); // handles in flight may still point at it
    }
    out.generation = generation;
    out.total_timeout_cap = idle_overrides.total_timeout_cap;
    if (!idle_easy.empty()) {
      out.handle = idle_easy.back();
      idle_easy.pop_back();
    } else {
      connect_timeout = idle_overrides.connect_timeout;
      connect_to = idle_connect_to;
    }
  }
  for (CURL* e : stale)
    curl_easy_cleanup(e);
  if (out.handle)
    return out;
  out.handle = curl_easy_init();
  if (out.handle && !set_up_easy(out.handle, connect_timeout, connect_to)) {
    curl_easy_cleanup(out.handle);
    out.handle = nullptr;
  }
  return out;
}

bool Multi::set_up_easy(CURL* e, std::optional<std::chrono::milliseconds> connect_timeout,
                        curl_slist* connect_to) {
  const ClientSettings& s = settings;
  OptionSetter set{e};
  set(CURLOPT_PROTOCOLS_STR, s.protocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, s.protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(connect_timeout.value_or(s.connect_timeout).count()));
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!s.user_agent.empty())
    set(CURLOPT_USERAGENT, s.user_agent.c_str());
  if (!s.environment_proxy) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (!s.ca_file.empty())
    set(CURLOPT_CAINFO, s.ca_file.c_str());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  if (connect_to)
    set(CURLOPT_CONNECT_TO, connect_to);
  return set.ok;
}

void Multi::give_back_easy(CURL* e, std::uint64_t generation) noexcept {
  // The options of one request go back to their defaults (the header list and the body and
  // transfer pointers above all); those set up once stay. POSTFIELDS also picks POST, so the
  // method is reset after it.
  OptionSetter set{e};
  set(CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  set(CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  set(CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  set(CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
  if (set.ok) {
    std::lock_guard lk(idle_easy_mutex);
    if (generation == idle_generation && idle_easy.size() < kMaxIdleEasy) {
      idle_easy.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

void Multi::drop_all() {
  auto transfers = std::move(active);
  active.clear();
  heads_due.clear();
  for (auto& [easy, t] : transfers) {
    curl_multi_remove_handle(multi, easy);
    t->in_multi = false;
    t->release_load();
    // Destroying the waiters ends the coroutines that wait (and what they hold).
    detail::HeadHandler head = std::move(t->head_waiter);
    detail::BodyHandler body = std::move(t->body_waiter);
  }
}

void Multi::register_for_shutdown() {
  asio::use_service<LaneShutdown>(asio::query(executor, asio::execution::context))
      .add(weak_from_this());
}

Multi::Multi(asio::any_io_executor ex, ClientSettings s)
    : executor(ex), context(runtime::context_of(ex)), serial(runtime::serial_executor(ex)),
      settings(std::move(s)), timer(serial) {
  multi = curl_multi_init();
  if (!multi)
    return;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // One client carries every relayed request of the window at once. libcurl's own bound on
  // the idle connections it keeps follows the transfers in flight at each moment, so under a
  // burst it closed connections that the next requests had to set up again, TLS and all.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L); // no cap per host
}

Multi::~Multi() {
  // No transfer is active (each holds the multi alive); cached connections are closed here
  // through on_close.
  if (multi)
    curl_multi_cleanup(multi);
  for (CURL* e : idle_easy)
    curl_easy_cleanup(e);
  for (curl_slist* l : connect_to_lists)
    curl_slist_free_all(l);
  for (auto& [fd, st] : sockets) {
    boost::system::error_code ec;
    if (!st.d)
      continue;
    if (st.owned)
      st.d->close(ec);
    else
      st.d->release();
  }
}

void Multi::add(std::shared_ptr<Transfer> t) {
  CURL* e = t->easy;
  active.emplace(e, t);
  t->in_multi = true;
  ++in_libcurl;
  const CURLMcode added = curl_multi_add_handle(multi, e);
  --in_libcurl;
  if (added != CURLM_OK) {
    t->in_multi = false;
    active.erase(e);
    t->finish(CURLE_FAILED_INIT);
  }
  // libcurl asks for its time-out call at once for every new transfer; making it here saves
  // a trip through the lane's queue.
  if (timeout_due)
    action(CURL_SOCKET_TIMEOUT, 0);
}

void Multi::remove(Transfer& t) {
  if (!t.in_multi)
    return;
  curl_multi_remove_handle(multi, t.easy);
  t.in_multi = false;
  t.release_load();
  active.erase(t.easy); // may release t: callers hold their own reference
}

void Multi::action(curl_socket_t s, int ev) {
  int running = 0;
  timeout_due = false;
  ++in_libcurl;
  curl_multi_socket_action(multi, s, ev, &running);
  // Time-out calls libcurl asked for meanwhile, made right away (a few rounds at most).
  for (int round = 0; timeout_due && round < 4; ++round) {
    timeout_due = false;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  --in_libcurl;
  if (timeout_due)
    post_timeout();
  check_done();
  complete_due_heads();
}

void Multi::post_timeout() {
  timeout_due = true;
  if (timeout_posted)
    return;
  timeout_posted = true;
  std::weak_ptr<Multi> w = weak_from_this();
  asio::defer(serial, [w] {
    auto m = w.lock();
    if (!m)
      return;
    m->timeout_posted = false;
    if (m->timeout_due) // not made in the meantime
      m->action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Multi::complete_due_heads() {
  // Completed once libcurl has returned rather than at the head's last line, so that the
  // body that came in the same read (all of a small answer, often) travels with the head.
  std::vector<std::shared_ptr<Transfer>> due;
  due.swap(heads_due);
  for (auto& t : due)
    if (t->head_waiter)
      t->complete_head(std::nullopt);
}

void Multi::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE)
      continue;
    CURL* e = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = active.find(e);
    if (it == active.end())
      continue;
    std::shared_ptr<Transfer> t = it->second;
    t->finish(result);
  }
}

void Multi::arm(curl_socket_t s) {
  auto it = sockets.find(s);
  if (it == sockets.end() || !it->second.d)
    return;
  SocketState& st = it->second;
  auto gen = st.generation;
  std::weak_ptr<Multi> w = weak_from_this();
  auto on_ready = [w, s, gen](int flag) {
    return [w, s, gen, flag](boost::system::error_code ec) {
      auto m = w.lock();
      if (!m)
        return;
      auto it2 = m->sockets.find(s);
      if (it2 == m->sockets.end() || it2->second.generation != gen)
        return;
      if (flag == CURL_POLL_IN)
        it2->second.reading = false;
      else
        it2->second.writing = false;
      if (!ec && (it2->second.want & flag))
        m->action(s, flag == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      m->arm(s);
    };
  };
  if ((st.want & CURL_POLL_IN) && !st.reading) {
    st.reading = true;
    st.d->async_wait(asio::posix::descriptor_base::wait_read,
                     asio::bind_executor(serial, on_ready(CURL_POLL_IN)));
  }
  if ((st.want & CURL_POLL_OUT) && !st.writing) {
    st.writing = true;
    st.d->async_wait(asio::posix::descriptor_base::wait_write,
                     asio::bind_executor(serial, on_ready(CURL_POLL_OUT)));
  }
}

int Multi::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  auto it = m->sockets.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != m->sockets.end()) {
      it->second.want = 0;
      boost::system::error_code ec;
      if (!it->second.owned) {
        it->second.d->release();
        m->sockets.erase(it);
      } else {
        it->second.d->cancel(ec);
      }
    }
    return 0;
  }
  if (it == m->sockets.end()) {
    // A socket libcurl opened without our open callback (a resolver's, for example): watch it
    // but never close it; libcurl does.
    SocketState st;
    st.owned = false;
    st.d = std::make_unique<asio::posix::stream_descriptor>(m->executor);
    boost::system::error_code ec;
    st.d->assign(s, ec);
    if (ec)
      return -1;
    st.generation = m->next_generation++;
    it = m->sockets.emplace(s, std::move(st)).first;
    it->second.want = what;
    m->arm(s);
    return 0;
  }
  it->second.want = what;
  m->arm(s);
  return 0;
}

int Multi::on_timer(CURLM*, long timeout_ms, void* userp) {
  // libcurl calls this often, mostly to move a far deadline by a little. Re-setting the timer
  // each time would cost a system call and a cancelled wait on the lane; the timer is only
  // moved when libcurl wants to be called sooner than it would fire.
  auto* m = static_cast<Multi*>(userp);
  if (timeout_ms < 0) {
    m->timeout_wanted.reset(); // a timer still armed fires and finds nothing to do
    return 0;
  }
  if (timeout_ms == 0) {
    m->timeout_wanted.reset();
    if (m->in_libcurl > 0)
      m->timeout_due = true; // made by the caller once libcurl returns
    else
      m->post_timeout();
    return 0;
  }
  const auto at = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
  m->timeout_wanted = at;
  if (!m->timer_armed || at < m->timer.expiry())
    m->arm_timer(at);
  return 0;
}

void Multi::arm_timer(asio::steady_timer::time_point at) {
  timer.expires_at(at); // a wait still pending completes as cancelled and is ignored
  timer_armed = true;
  std::weak_ptr<Multi> w = weak_from_this();
  timer.async_wait(asio::bind_executor(serial, [w](boost::system::error_code ec) {
    if (ec)
      return;
    auto m = w.lock();
    if (!m)
      return;
    m->timer_armed = false;
    if (!m->timeout_wanted)
      return;
    if (*m->timeout_wanted > asio::steady_timer::clock_type::now()) {
      m->arm_timer(*m->timeout_wanted);
      return;
    }
    m->timeout_wanted.reset();
    m->action(CURL_SOCKET_TIMEOUT, 0);
  }));
}

curl_socket_t Multi::on_open(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* m = static_cast<Multi*>(clientp);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0)
    return CURL_SOCKET_BAD;
  // A stale entry under the same number belongs to a socket we only watched (libcurl closed it
  // without telling us first): forget it before the new socket is registered, never after.
  if (auto old = m->sockets.find(fd); old != m->sockets.end()) {
    old->second.d->release();
    m->sockets.erase(old);
  }
  SocketState st;
  st.d = std::make_unique<asio::posix::stream_descriptor>(m->executor);
  boost::system::error_code ec;
  st.d->assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  st.generation = m->next_generation++;
  m->sockets.emplace(fd, std::move(st));
  return fd;
}

int Multi::on_close(void* clientp, curl_socket_t item) {
  auto* m = static_cast<Multi*>(clientp);
  auto it = m->sockets.find(item);
  if (it == m->sockets.end())
    return ::close(item);
  boost::system::error_code ec;
  it->second.d->close(ec); // cancels its waits and closes the descriptor
  m->sockets.erase(it);
  return 0;
}

// ---- Transfer ------------------------------------------------------------------------------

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
  if (head_waiter)
    multi->heads_due.push_back(shared_from_this());
}

void Transfer::complete_head(std::optional<Error> failure) {
  if (!failure) {
    handed.swap(buffered);
    handed_end = done && !error && buffered.empty();
  }
  complete(head_waiter, waiter_ex, error_code{}, std::move(failure));
}

void Transfer::finish(CURLcode result) {
  auto self = shared_from_this();
  done = true;
  const bool head_was_ready = head_ready;
  if (result != CURLE_OK)
    error = classify(result);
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
    core::SecretBytes out;
    out.swap(buffered);
    complete(body_waiter, waiter_ex, error_code{},
             std::expected<core::SecretBytes, Error>(std::move(out)));
  } else if (done) {
    if (error)
      complete(body_waiter, waiter_ex, error_code{},
               std::expected<core::SecretBytes, Error>(std::unexpected(*error)));
    else
      complete(body_waiter, waiter_ex, error_code{},
               std::expected<core::SecretBytes, Error>(core::SecretBytes{}));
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
    if (t->status >= 200)
      t->on_head_complete(); // a 1xx answer: the final one follows
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->headers.empty()) {
      auto more = trim(line);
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
  t->headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return len;
}

size_t Transfer::on_write(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->buffered.size() >= kHighWater) {
    t->paused = true;
    g_pauses.fetch_add(1, std::memory_order_relaxed);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->head_ready)
    t->on_head_complete();
  t->buffered.insert(t->buffered.end(), reinterpret_cast<const std::uint8_t*>(buf),
                     reinterpret_cast<const std::uint8_t*>(buf) + len);
  t->deliver_body();
  return len;
}

int Transfer::on_prereq(void* clientp, char*, char*, int, int) {
  static_cast<Transfer*>(clientp)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// ---- building a request ----------------------------------------------------------------------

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

  auto total = req.total_timeout.value_or(m->settings.total_timeout);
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

  t->body = std::move(req.body);
  switch (req.method) {
  case Method::Get:
    set(CURLOPT_HTTPGET, 1L);
    break;
  case Method::Head:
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
  }

  bool has_content_type = false, has_expect = false;
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  lines.reserve(req.headers.size() + 2);
  for (const auto& h : req.headers) {
    if (iequals(h.name, "content-type"))
      has_content_type = true;
    if (iequals(h.name, "expect"))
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

} // namespace detail

// ---- public surface --------------------------------------------------------------------------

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
    if (detail::iequals(h.name, name))
      return &h.value;
  return nullptr;
}

std::optional<std::uint64_t> Response::content_length() const {
  // A Transfer-Encoding overrides any Content-Length (RFC 9112, 6.3): libcurl then reads the
  // body by its chunks, and the stray length must not make us refuse a body it does not frame.
  if (find_header("transfer-encoding"))
    return std::nullopt;
  const std::string* v = find_header("content-length");
  if (!v || v->empty() || v->size() > 20)
    return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc{} || r.ptr != v->data() + v->size())
    return std::nullopt;
  return n;
}

namespace {

using BodyResult = std::expected<core::SecretBytes, Error>;

// The two waits are plain functions returning the awaitable, so that no lambda temporary sits
// inside a co_await expression (g++ 12 destroys such temporaries twice).
asio::awaitable<BodyResult> wait_body(std::shared_ptr<detail::Transfer> t) {
  auto init = [t](auto handler) {
    auto seq = ++t->seq_source;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, t->multi->executor);
    asio::defer(
        t->multi->serial,
        [t, seq, ex, h = std::make_unique<detail::BodyHandler>(std::move(handler))]() mutable {
          t->body_waiter.swap(*h);
          t->waiter_ex = ex;
          t->waiter_seq = seq;
          t->deliver_body();
          t->resume_if_paused();
        });
    if (slot.is_connected()) {
      std::weak_ptr<detail::Transfer> w = t;
      slot.assign([w, seq](asio::cancellation_type) {
        auto tt = w.lock();
        if (!tt)
          return;
        asio::post(tt->multi->serial, [tt, seq] {
          if (tt->body_waiter && tt->waiter_seq == seq)
            detail::complete(tt->body_waiter, tt->waiter_ex,
                             error_code(asio::error::operation_aborted),
                             BodyResult(core::SecretBytes{}));
        });
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, BodyResult)>(
      std::move(init), asio::use_awaitable);
}

asio::awaitable<std::optional<Error>> wait_head(std::shared_ptr<detail::Transfer> t) {
  auto init = [t](auto handler) {
    auto seq = ++t->seq_source;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, t->multi->executor);
    asio::defer(
        t->multi->serial,
        [t, seq, ex, h = std::make_unique<detail::HeadHandler>(std::move(handler))]() mutable {
          t->head_waiter.swap(*h);
          t->waiter_ex = ex;
          t->waiter_seq = seq;
          t->multi->add(t);
        });
    if (slot.is_connected()) {
      std::weak_ptr<detail::Transfer> w = t;
      slot.assign([w, seq](asio::cancellation_type) {
        auto tt = w.lock();
        if (!tt)
          return;
        asio::post(tt->multi->serial, [tt, seq] {
          if (tt->head_waiter && tt->waiter_seq == seq) {
            tt->abort();
            detail::complete(tt->head_waiter, tt->waiter_ex,
                             error_code(asio::error::operation_aborted), std::optional<Error>{});
          }
        });
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(error_code, std::optional<Error>)>(std::move(init),
                                                                      asio::use_awaitable);
}

} // namespace

std::optional<core::SecretBytes> Response::read_ready() {
  if (!t_)
    return core::SecretBytes{};
  if (!t_->handed.empty()) {
    std::optional<core::SecretBytes> r(std::move(t_->handed));
    t_->handed = core::SecretBytes{};
    return r;
  }
  if (t_->handed_end)
    return core::SecretBytes{};
  return std::nullopt;
}

asio::awaitable<BodyResult> Response::read_some() {
  if (!t_)
    co_return BodyResult(core::SecretBytes{});
  // What came with the head needs no trip to the lane.
  if (!t_->handed.empty()) {
    BodyResult r(std::move(t_->handed));
    t_->handed = core::SecretBytes{};
    co_return r;
  }
  if (t_->handed_end)
    co_return BodyResult(core::SecretBytes{});
  auto wait = wait_body(t_);
  BodyResult r = co_await std::move(wait);
  co_return r;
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

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto made = detail::make_transfer(pick_lane(caller), request);
  if (!made)
    co_return std::unexpected(made.error());
  std::shared_ptr<detail::Transfer> t = std::move(*made);
  auto wait = wait_head(t);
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
    std::ifstream probe(s.ca_file);
    if (!probe)
      return std::unexpected(Error{});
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
  s.connect_timeout = std::chrono::seconds(10);
  s.total_timeout = std::chrono::seconds(30);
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
  detail::g_overrides = std::move(o);
  detail::g_overrides_generation.fetch_add(1, std::memory_order_release);
}
void clear_overrides() {
  set_overrides({});
}
std::uint64_t pause_count() {
  return detail::g_pauses.load();
}
} // namespace testing

} // namespace http
