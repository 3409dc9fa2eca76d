// Parses every input of the URL conformance data that has a base, against that base, with our
// parser and with libcurl's URL API (base set first, then the relative input), and prints the
// time per URL of each and their ratio. Both sides parse the base as part of each URL.
#include "url/url.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string input;
  std::string base;
};

// Looks relative to the working directory first, then under the source tree. A file that cannot be
// opened gives an empty list, on which main exits with 1.
std::vector<Case> load_cases() {
  std::filesystem::path file = "../shared/conformance/url/urltestdata.json";
  if (!std::filesystem::exists(file)) {
    file = std::filesystem::path(CORV_SOURCE_DIR) / "../shared/conformance/url/urltestdata.json";
  }
  std::ifstream in(file);
  if (!in)
    return {};
  std::vector<Case> cases;
  for (const auto& c : nlohmann::json::parse(in)) {
    // Entries that are not objects, or whose base is absent or null, are skipped. contains has to
    // run first, because operator[] on a const object needs the key to exist.
    if (!c.is_object() || !c.contains("base") || c["base"].is_null())
      continue;
    cases.push_back({c["input"].get<std::string>(), c["base"].get<std::string>()});
  }
  return cases;
}

using Clock = std::chrono::steady_clock;

// Best of `rounds` timings of `rounds_inner` passes over all cases, in ns per URL.
template <class F> double ns_per_url(const std::vector<Case>& cases, F&& one, std::size_t& sink) {
  constexpr int kRounds = 7;
  constexpr int kPasses = 40;
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    for (int p = 0; p < kPasses; ++p) {
      // Adding the results to sink, which main prints, keeps the calls from being optimised away.
      for (const auto& c : cases)
        sink += one(c);
    }
    std::chrono::duration<double, std::nano> took = Clock::now() - start;
    // The fastest round counts, as interruptions only add time. With 500 cases a round makes 40 *
    // 500 = 20000 calls, so 10 ms comes out as 500 ns per URL. The list must not be empty.
    best = std::min(best, took.count() / (static_cast<double>(kPasses) * cases.size()));
  }
  return best;
}

// Returns 0 when the base fails, 1 when only the input fails, and otherwise the length of the
// serialized URL. Even "a:" has two characters, so main counts results above 1 as parsed.
std::size_t ours(const Case& c) {
  auto base = url::parse(c.base);
  if (!base)
    return 0;
  auto u = url::parse(c.input, &*base);
  return u ? u->href().size() : 1;
}

std::size_t curl_set(const Case& c, bool serialize) {
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
  CURLU* h = curl_url();
  std::size_t result = 0;
  // The second set resolves the input against the URL the handle already holds, so the base has to
  // go in first.
  if (curl_url_set(h, CURLUPART_URL, c.base.c_str(), kFlags) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, c.input.c_str(), kFlags) == CURLUE_OK) {
    result = 1;
    if (serialize) {
      char* out = nullptr;
      // libcurl allocates the string, so it goes back through curl_free. If this call fails,
      // result stays 1.
      if (curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        result = std::strlen(out);
        curl_free(out);
      }
    }
  }
  curl_url_cleanup(h);
  return result;
}

} // namespace

int main() {
  auto cases = load_cases();
  if (cases.empty()) {
    std::printf("bench_url: no conformance data found (../shared/conformance/url/)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::size_t sink = 0;
  std::size_t ours_ok = 0;
  std::size_t curl_ok = 0;
  for (const auto& c : cases) {
    ours_ok += ours(c) > 1 ? 1 : 0;
    curl_ok += curl_set(c, false);
  }
  double t_ours = ns_per_url(cases, ours, sink);
  double t_curl = ns_per_url(
      cases, [](const Case& c) { return curl_set(c, false); }, sink);
  double t_curl_get = ns_per_url(
      cases, [](const Case& c) { return curl_set(c, true); }, sink);
  std::printf("%zu URLs with a base (ours parsed %zu, libcurl %zu)\n", cases.size(), ours_ok,
              curl_ok);
  std::printf("corv url::parse (base + input)        : %8.1f ns/URL\n", t_ours);
  std::printf("libcurl curl_url_set (base + input)   : %8.1f ns/URL  (%.2fx ours)\n", t_curl,
              t_curl / t_ours);
  std::printf("libcurl set + curl_url_get(URL)       : %8.1f ns/URL  (%.2fx ours)\n", t_curl_get,
              t_curl_get / t_ours);
  std::printf("(sink %zu)\n", sink % 10);
  curl_global_cleanup();
  return 0;
}
