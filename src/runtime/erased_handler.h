#pragma once
// A move-only, type-erased completion handler of signature void(error_code), with the executor
// it resumes on. The waiting primitives (AsyncMutex, the one-shot channel) keep their waiters
// in this form and always resume them by posting to that executor, never inline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

namespace runtime::detail {

class ErasedHandler {
public:
  ErasedHandler() = default;
  template <class Handler>
  ErasedHandler(Handler h, const boost::asio::any_io_executor& fallback)
      : ex_(boost::asio::get_associated_executor(h, fallback)),
        fn_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  ErasedHandler(ErasedHandler&&) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&&) noexcept = default;
  ErasedHandler(const ErasedHandler&) = delete;
  ErasedHandler& operator=(const ErasedHandler&) = delete;

  explicit operator bool() const noexcept { return fn_ != nullptr; }

  // Queues the completion on the handler's executor. `extra` (move-only) travels with it and
  // is released after the handler ran, or with it when the runtime drops it unrun.
  template <class Extra = std::nullptr_t>
  void post(boost::system::error_code ec, Extra extra = nullptr) && {
    auto ex = std::move(ex_);
    boost::asio::post(ex, [fn = std::move(fn_), ec, extra = std::move(extra)]() mutable {
      if constexpr (requires { extra.consume(); })
        extra.consume();
      fn->call(ec);
    });
  }

private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <class Handler> struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  boost::asio::any_io_executor ex_;
  std::unique_ptr<Base> fn_;
};

} // namespace runtime::detail
