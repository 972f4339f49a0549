#include "filestore/call_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "filestore/http_fields.h"

namespace mfs {

namespace {

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string FirstNonEmptyEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

bool IsLoopbackHost(const std::string& host) {
  if (EqualsIgnoringCase(host, "localhost")) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return v6.s6_addr[12] == 127;
    }
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

// Sorting is stable, so repeated keys (several "arg" pairs) keep their order.
std::string EncodeQuery(QueryPairs pairs) {
  std::ranges::stable_sort(pairs, {}, &std::pair<std::string, std::string>::first);
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) {
      query += '&';
    }
    query += FormEscape(key);
    query += '=';
    query += FormEscape(value);
  }
  return query;
}

std::string HostOfAddress(std::string_view address) {
  std::string_view host = address;
  if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// The daemon's URLs are always http://, so HTTP_PROXY is the variable that applies.
ProxySettings ProxyFromEnvironment(const std::string& host) {
  if (IsLoopbackHost(host)) {
    return {};
  }
  return {FirstNonEmptyEnv({"HTTP_PROXY", "http_proxy"}),
          FirstNonEmptyEnv({"NO_PROXY", "no_proxy"})};
}

}  // namespace mfs
