// The program's random draws, scripted: while a ScriptedRandom lives, draw n is filled with the
// byte `fills[n]` repeated (zeros once the script is used up), and the draws are counted. So a
// test can say exactly which bytes a value was made from, and how many draws made it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/secret.h"

namespace scripted_random {

inline std::mutex g_mutex;
inline std::vector<std::uint8_t> g_fills;
inline std::vector<std::size_t> g_sizes; // the size of every draw so far

inline void scripted_source(std::span<std::uint8_t> out) {
  std::lock_guard lock(g_mutex);
  const std::size_t n = g_sizes.size();
  std::fill(out.begin(), out.end(), n < g_fills.size() ? g_fills[n] : std::uint8_t{0});
  g_sizes.push_back(out.size());
}

class ScriptedRandom {
public:
  explicit ScriptedRandom(std::vector<std::uint8_t> fills) {
    {
      std::lock_guard lock(g_mutex);
      g_fills = std::move(fills);
      g_sizes.clear();
    }
    core::detail::set_random_source(&scripted_source);
  }
  ~ScriptedRandom() { core::detail::set_random_source(nullptr); }
  ScriptedRandom(const ScriptedRandom&) = delete;
  ScriptedRandom& operator=(const ScriptedRandom&) = delete;

  std::vector<std::size_t> draw_sizes() const {
    std::lock_guard lock(g_mutex);
    return g_sizes;
  }
};

} // namespace scripted_random
