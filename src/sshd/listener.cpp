#include "sshd/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>

#include "base/fixed.h"
#include "base/log.h"

namespace mfs {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, std::string(address.substr(colon + 1))};
}

Result<UniqueFd> BoundSocket(const sockaddr* address, socklen_t length, bool dualStack,
                             const std::string& context) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    return Fail(Error::FromErrno(context + ": socket", errno));
  }
  const int on = 1;
  const int off = 0;
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) {
    (void)::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.Get(), address, length) != 0) {
    return Fail(Error::FromErrno(context + ": bind", errno));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return Fail(Error::FromErrno(context + ": listen", errno));
  }
  return fd;
}

Result<UniqueFd> ListenAnyAddress(uint16_t port, const std::string& context) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  auto dual = BoundSocket(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true, context);
  if (dual || !dual.error().IsErrno(EAFNOSUPPORT)) {
    return dual;
  }
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return BoundSocket(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false, context);
}

}  // namespace

Result<UniqueFd> ListenTcp(const std::string& address) {
  const std::string context = "listen tcp " + address;
  auto parts = SplitHostPort(address);
  if (!parts) {
    return Fail(parts.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const bool anyAddress = parts->host.empty() || parts->host == "0.0.0.0";
  const char* host = anyAddress ? "0.0.0.0" : parts->host.c_str();
  const int rc = ::getaddrinfo(host, parts->port.c_str(), &hints, &found);
  if (rc != 0) {
    return Fail(context + ": " + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  if (anyAddress && found->ai_family == AF_INET) {
    const auto* any = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    return ListenAnyAddress(ntohs(any->sin_port), context);
  }
  return BoundSocket(found->ai_addr, found->ai_addrlen, false, context);
}

void TuneAcceptedSocket(int fd) {
  const int on = 1;
  const int period = static_cast<int>(fixed::kKeepAlivePeriod.count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

namespace {

// Errors after which accept(2) can succeed again: out of descriptors or memory for now, or a
// connection that went away before it was taken.
bool IsTransientAcceptError(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  const void* bytes =
      address.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
          : &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  if (::inet_ntop(address.ss_family, bytes, text, sizeof text) == nullptr) {
    return "unknown address";
  }
  return text;
}

}  // namespace

Result<AcceptedSocket> AcceptNext(int listenFd, int wakeFd, const std::function<void()>& onWake) {
  auto pause = fixed::kAcceptRetryFirst;
  for (;;) {
    std::array<pollfd, 2> fds{{{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return Fail(
          Error::Wrap("failed to accept incoming connection", Error::FromErrno("poll", errno)));
    }
    if (fds[1].revents != 0) {
      onWake();
    }
    if (fds[0].revents == 0) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd >= 0) {
      return AcceptedSocket{UniqueFd(fd), AddressText(peer)};
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
      continue;
    }
    const Error error = Error::FromErrno("accept", errnum);
    if (!IsTransientAcceptError(errnum)) {
      return Fail(Error::Wrap("failed to accept incoming connection", error));
    }
    Log("failed to accept incoming connection: " + error.Message() + "; retrying in " +
        std::to_string(pause.count()) + "ms");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, fixed::kAcceptRetryMax);
  }
}

}  // namespace mfs
