// A small HTTP server on a loopback port for the store's tests: it records every request
// (method, target, raw query, headers, decoded body, connection) and answers as it is told.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mfs::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

inline const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (SameName(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;
  std::string query;  // raw, without "?"
  Fields headers;
  std::string body;  // chunked bodies decoded
  int connection = 0;

  bool HasHeader(std::string_view name) const { return FindField(headers, name) != nullptr; }
  std::string Header(std::string_view name) const {
    const std::string* value = FindField(headers, name);
    return value ? *value : std::string();
  }
};

struct Answer {
  int status = 200;
  Fields headers = {};
  std::string body = {};
  bool chunked = false;
  Fields trailers = {};
  // Sends the headers and the body, then neither ends the body nor closes the connection.
  bool stall = false;
  // Closes the connection after the answer without saying so beforehand, as a daemon does with
  // a connection it has kept idle for too long.
  bool hangUp = false;
  // A chunked body in chunks of this many bytes (0: one chunk), as a daemon streams a file.
  size_t chunkBytes = 0;

  static Answer Json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
  }
};

class HttpFixture {
 public:
  using Responder = std::function<Answer(const RecordedRequest&)>;

  explicit HttpFixture(Responder responder) : responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("fixture listener");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  ~HttpFixture() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : connections_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (std::thread& worker : workers_) {
      worker.join();
    }
    for (const int fd : connections_) {
      ::close(fd);
    }
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connectionCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      std::lock_guard lock(mutex_);
      const int index = static_cast<int>(connections_.size());
      connections_.push_back(fd);
      workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  // Serves requests on one connection until the client closes it or asks for "close".
  void Serve(int fd, int index) {
    std::string buffer;
    while (true) {
      RecordedRequest request;
      if (!ReadRequest(fd, buffer, request)) {
        return;
      }
      request.connection = index;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const Answer answer = responder_(request);
      if (!WriteAll(fd, Render(answer))) {
        return;
      }
      if (answer.stall) {
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        return;
      }
      if (answer.hangUp) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (SameName(request.Header("Connection"), "close")) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
    }
  }

  static bool Fill(int fd, std::string& buffer) {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool ReadLine(int fd, std::string& buffer, std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (!Fill(fd, buffer)) {
        return false;
      }
    }
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return true;
  }

  static bool ReadExactly(int fd, std::string& buffer, size_t count, std::string& out) {
    while (buffer.size() < count) {
      if (!Fill(fd, buffer)) {
        return false;
      }
    }
    out.append(buffer, 0, count);
    buffer.erase(0, count);
    return true;
  }

  static bool ReadRequest(int fd, std::string& buffer, RecordedRequest& request) {
    std::string line;
    if (!ReadLine(fd, buffer, line)) {
      return false;
    }
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    std::string rest = request.target;
    if (rest.starts_with("http://")) {
      rest.erase(0, rest.find('/', 7));
    }
    const size_t question = rest.find('?');
    request.path = rest.substr(0, question);
    request.query = question == std::string::npos ? "" : rest.substr(question + 1);
    while (ReadLine(fd, buffer, line) && !line.empty()) {
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (SameName(request.Header("Transfer-Encoding"), "chunked")) {
      return ReadChunkedBody(fd, buffer, request.body);
    }
    const std::string length = request.Header("Content-Length");
    return ReadExactly(fd, buffer, length.empty() ? 0 : std::stoul(length), request.body);
  }

  static bool ReadChunkedBody(int fd, std::string& buffer, std::string& body) {
    std::string line;
    while (ReadLine(fd, buffer, line)) {
      const size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        while (ReadLine(fd, buffer, line) && !line.empty()) {
        }
        return true;
      }
      std::string crlf;
      if (!ReadExactly(fd, buffer, size, body) || !ReadExactly(fd, buffer, 2, crlf)) {
        return false;
      }
    }
    return false;
  }

  static std::string Render(const Answer& answer) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Fixture\r\n";
    for (const auto& [key, value] : answer.headers) {
      out += key + ": " + value + "\r\n";
    }
    if (!answer.chunked) {
      out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
      return out;
    }
    out += "Transfer-Encoding: chunked\r\n";
    if (!answer.trailers.empty()) {
      out += "Trailer: " + answer.trailers.front().first + "\r\n";
    }
    out += "\r\n";
    const size_t step = answer.chunkBytes > 0 ? answer.chunkBytes : answer.body.size();
    for (size_t at = 0; at < answer.body.size(); at += step) {
      const std::string_view chunk = std::string_view(answer.body).substr(at, step);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      out += size;
      out += chunk;
      out += "\r\n";
    }
    if (answer.stall) {
      return out;
    }
    out += "0\r\n";
    for (const auto& [key, value] : answer.trailers) {
      out += key + ": " + value + "\r\n";
    }
    return out + "\r\n";
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace mfs::testing
