#include "filestore/call_timing.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/log_rate.h"

namespace mfs {
namespace {

std::string_view CommandOf(std::string_view url) {
  constexpr std::string_view kApi = "/api/v0/";
  if (const size_t at = url.find(kApi); at != std::string_view::npos) {
    url.remove_prefix(at + kApi.size());
  }
  return url.substr(0, url.find('?'));
}

double Milliseconds(CURL* easy, CURLINFO info) {
  curl_off_t microseconds = 0;
  if (curl_easy_getinfo(easy, info, &microseconds) != CURLE_OK) {
    return -1;
  }
  return static_cast<double>(microseconds) / 1000.0;
}

}  // namespace

bool CallTimesWanted() {
  static const bool wanted = [] {
    const char* value = std::getenv("MFS_SSHD_CALL_TIMES");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return wanted;
}

void LogCallTimes(std::string_view url, CURL* easy, std::chrono::steady_clock::time_point began) {
  const double call =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  char figures[160];
  std::snprintf(figures, sizeof figures,
                ": connect %.3f ms, first byte %.3f ms, total %.3f ms, call %.3f ms",
                Milliseconds(easy, CURLINFO_CONNECT_TIME_T),
                Milliseconds(easy, CURLINFO_STARTTRANSFER_TIME_T),
                Milliseconds(easy, CURLINFO_TOTAL_TIME_T), call);
  // Every call is told, whatever the client's log rate: the benchmark counts them.
  const LogRateScope unbounded(nullptr);
  Log("ipfs rpc timing: " + std::string(CommandOf(url)) + figures);
}

}  // namespace mfs
