// Where a call goes: its query, encoded as a form, and the proxy it goes through.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mfs {

// The pairs of a call's query; repeated keys (several "arg" pairs) keep their order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct ProxySettings {
  std::string proxy;    // "" means: connect directly
  std::string noProxy;  // hosts that bypass the proxy, in curl's NOPROXY form
};

// application/x-www-form-urlencoded, pairs ordered by key.
std::string EncodeQuery(QueryPairs pairs);

// "host" of "host:port" (without the brackets of an IPv6 address).
std::string HostOfAddress(std::string_view address);

// The environment's settings, never for a loopback address.
ProxySettings ProxyFromEnvironment(const std::string& host);

}  // namespace mfs
