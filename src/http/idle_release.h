#pragma once
// When a lane gives back what it holds: once it has gone a while without a transfer.
#include <chrono>
#include <cstddef>
#include <optional>

namespace http::detail {

// How long a lane goes without a transfer before it closes the connections it keeps for reuse
// and hands the freed memory back to the system. A burst of the window's requests leaves a lane
// with as many upstream connections as it once had transfers at a time (each about 100 KB with
// its TLS state) and the heap they grew; the next burst costs one new connection setup per
// transfer instead. Short enough that the memory is back well within half a minute of the
// burst's end; long enough that requests a few seconds apart (a page, then what it loads next)
// still find their connections. nginx closes its idle upstream connections after 60 s.
inline constexpr std::chrono::milliseconds kIdleRelease{20'000};

// glibc's trim threshold: the free memory each thread's heap keeps at its top while the program
// works (see global_init).
inline constexpr int kHeapTopKept = 8 * 1024 * 1024;
// A block that glibc takes from a thread's heap, not a mapping of its own, and large enough that
// freeing it makes glibc look at that heap's top (its consolidation threshold is 64 KiB).
inline constexpr std::size_t kLargeFree = 128 * 1024;

// Hands free heap memory back to the system: the calling thread's own heap first, then the free
// pages inside every thread's heap. The trim threshold is kHeapTopKept again once it returns.
void trim_heap();

// The bookkeeping of a lane's idle spells, apart from the lane's timer so that it can be tested
// without one. The lane reports every moment it is left without a transfer; one timer at a
// time waits for the latest spell to last `after`, however many requests come and go meanwhile.
class IdleSpell {
public:
  using Clock = std::chrono::steady_clock;

  explicit IdleSpell(Clock::duration after) : after_(after) {}

  // The lane has no transfer left at `now`. Returns when the timer is to fire, or none when it
  // is already waiting (it finds this spell when it fires).
  std::optional<Clock::time_point> fell_idle(Clock::time_point now);

  // The timer fired at `now`; `busy`: the lane has a transfer at the moment.
  struct Fired {
    // The spell has lasted long enough: give back now.
    bool release = false;
    // Else: when to fire again (none: not until the lane falls idle again).
    std::optional<Clock::time_point> wait;
  };
  Fired fired(Clock::time_point now, bool busy);

private:
  Clock::duration after_;
  Clock::time_point idle_since_{};
  bool waiting_ = false; // the timer is armed
};

} // namespace http::detail
