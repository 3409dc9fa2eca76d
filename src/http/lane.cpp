#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <mutex>

#include "core/clock.h"
#include "http/detail.h"
#include "runtime/pool.h"

// The multi-socket lane: one libcurl multi handle driven on a worker's serial executor, with the
// sockets, the timer and the easy handles kept for reuse.

namespace http::detail {
namespace {

// libcurl's receive buffer: how much one read may hand over at once. Allocated per request:
// larger ones made the allocator's work per small answer dearer than what they saved.
constexpr long kReceiveBuffer = 64 * 1024;
// Connections a client keeps open for reuse once their transfers are done.
constexpr long kMaxIdleConnections = 256;
// Easy handles a lane keeps for reuse.
constexpr std::size_t kMaxIdleEasy = 64;

// OpenSSL keeps what it decrypted in its record buffers until the next record overwrites it, and
// releases them unwiped with the connection: an answer (a token answer too) would stay behind
// there. Every connection's context asks it to cleanse the plaintext once libcurl has read it.
CURLcode cleanse_plaintext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
  if (tls_context_hook_set()) [[unlikely]] // tests only
    run_tls_context_hook(ssl_ctx);
  return CURLE_OK;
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

Multi::Easy Multi::take_easy() {
  const std::uint64_t generation = overrides_generation();
  Easy out;
  std::optional<std::chrono::milliseconds> connect_timeout;
  curl_slist* connect_to = nullptr;
  bool hooked = false;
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
      hooked = static_cast<bool>(idle_overrides.lane_hook);
    }
  }
  for (CURL* e : stale)
    curl_easy_cleanup(e);
  if (out.handle)
    return out;
  out.handle = curl_easy_init();
  if (out.handle && !set_up_easy(out.handle, connect_timeout, connect_to, hooked)) {
    curl_easy_cleanup(out.handle);
    out.handle = nullptr;
  }
  return out;
}

bool Multi::set_up_easy(CURL* e, std::optional<std::chrono::milliseconds> connect_timeout,
                        curl_slist* connect_to, bool hooked) {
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
      static_cast<long>(connect_timeout.value_or(core::scaled(s.connect_timeout)).count()));
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!s.user_agent.empty())
    set(CURLOPT_USERAGENT, s.user_agent.c_str());
  if (!s.environment_proxy) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (!s.ca_file.empty())
    set(CURLOPT_CAINFO, s.ca_file.c_str());
  // libcurl parses the trusted roots once per lane and shares them among its connections only
  // when they come from a file alone. Debian's libcurl names a directory too, by default, and
  // then every new connection parsed the whole system file again (about 25 ms of CPU) and kept
  // its own copy (about 1 MB) for as long as it lived: a burst of connections held hundreds of
  // MB. Where a file is named, it is the whole set (the system's tools write the file and the
  // directory from the same certificates); the directory stays where libcurl has no file.
  char* default_file = nullptr;
  if (!s.ca_file.empty() || (curl_easy_getinfo(e, CURLINFO_CAINFO, &default_file) == CURLE_OK &&
                             default_file && *default_file))
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &cleanse_plaintext);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  if (connect_to)
    set(CURLOPT_CONNECT_TO, connect_to);
  if (hooked) {
    // The one place libcurl lets us in between sending a request and its first read of the
    // answer; it speaks there only when verbose.
    set(CURLOPT_DEBUGFUNCTION, &Multi::on_debug);
    set(CURLOPT_VERBOSE, 1L);
  }
  return set.ok;
}

int Multi::on_debug(CURL* e, curl_infotype type, char*, size_t, void*) {
  if (type != CURLINFO_HEADER_OUT)
    return 0;
  // The connection's socket, found by its local port: libcurl names a transfer's socket only
  // once the transfer is done.
  void* p = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, &p);
  curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &port);
  int socket = -1;
  if (const auto* t = static_cast<const Transfer*>(p)) {
    for (const auto& [fd, st] : t->multi->sockets) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (!st.owned || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
      const int own = local.ss_family == AF_INET    ? ntohs(in->sin_port)
                      : local.ss_family == AF_INET6 ? ntohs(in6->sin6_port)
                                                    : -1;
      if (own == port)
        socket = fd;
    }
  }
  run_lane_hook(testing::LaneMoment::RequestSent, socket);
  return 0;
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
  set(CURLOPT_FORBID_REUSE, 0L); // set by a transfer whose answer ran past its body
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
    : Multi(ex, std::move(s), current_overrides()) {}

Multi::Multi(asio::any_io_executor ex, ClientSettings s, const testing::Overrides& o)
    : executor(ex), context(runtime::context_of(ex)), serial(runtime::serial_executor(ex)),
      settings(std::move(s)), timer(serial),
      idle_spell(o.idle_release_after.value_or(kIdleRelease)), release_timer(serial),
      release_timer_stand_in(o.release_timer) {
  multi = open_multi();
}

CURLM* Multi::open_multi() {
  CURLM* m = curl_multi_init();
  if (!m)
    return nullptr;
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  // One client carries every relayed request of the window at once. libcurl's own bound on
  // the idle connections it keeps follows the transfers in flight at each moment, so under a
  // burst it closed connections that the next requests had to set up again, TLS and all.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 0L); // no cap per host
  return m;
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
  forget_sockets();
}

void Multi::forget_sockets() {
  for (auto& [fd, st] : sockets) {
    boost::system::error_code ec;
    if (!st.d)
      continue;
    if (st.owned)
      st.d->close(ec);
    else
      st.d->release();
  }
  sockets.clear();
}

void Multi::add(std::shared_ptr<Transfer> t) {
  CURL* e = t->easy;
  if (lane_hook_set()) [[unlikely]]
    run_lane_hook(testing::LaneMoment::NextRequest, -1);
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
  if (active.empty())
    fell_idle();
}

SocketState* Multi::socket_of(curl_socket_t s, std::uint64_t generation) {
  auto it = sockets.find(s);
  return it == sockets.end() || it->second.generation != generation ? nullptr : &it->second;
}

std::pair<std::shared_ptr<Multi>, SocketState*>
Multi::still_there(const std::weak_ptr<Multi>& lane, curl_socket_t s, std::uint64_t generation) {
  auto m = lane.lock();
  SocketState* st = m ? m->socket_of(s, generation) : nullptr;
  return {std::move(m), st};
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
      auto [m, st] = still_there(w, s, gen);
      if (!st)
        return;
      if (flag == CURL_POLL_IN)
        st->reading = false;
      else
        st->writing = false;
      if (!ec && (st->want & flag))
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

} // namespace http::detail
