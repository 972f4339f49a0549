// The protocol-level benchmark cases, driven by a small client on libssh's client API: one
// connection, session channels with a pseudo-terminal and a shell, command lines sent and the
// prompt after their answer awaited. It times what it is told and prints one JSON object on
// standard output; scripts/bench runs it against mfs-sshd and against OpenSSH's sshd alike.
//
// Usage: ssh_client_bench --port PORT --key PATH --case CASE [options]
//   --host HOST        default 127.0.0.1
//   --user NAME        default "user"
//   --prompt TEXT      the shell's first prompt (default "user@host:/# ")
//   --count N          echo-rtt and test-d: round trips (default 2000)
//   --sessions N       sessions-throughput and many-sessions: channels (default 50)
//   --seconds S        sessions-throughput: how long each session runs (default 10)
//   --fixture PATH     sessions-throughput: the TRAMP set-up lines
//   --path NAME        test-d: the folder asked about (default /tmp)
//   --nagle 1          leave Nagle's algorithm on, as a client that never sets TCP_NODELAY
//   --interleave CMD   echo-rtt and test-d: run CMD (through /bin/sh) before every round trip
//                      and keep the first line it prints, so that a reference call is made
//                      turn about with the session's; the lines go to "interleaved"
// Cases:
//   echo-rtt             "echo x", time from sending the line to the prompt after "x"
//   test-d               "test -d NAME ...; echo tramp_exit_status $?", the same way
//   sessions-throughput  every session sends the set-up lines in a loop; commands answered
//   many-sessions        opens every session, each answers "echo x"; then prints
//                        {"ready": ...} and waits for a line on standard input before closing
#include <libssh/libssh.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mfs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWaitLimit{60};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Owners ----

struct SessionFree {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
struct ChannelFree {
  void operator()(ssh_channel channel) const {
    if (ssh_channel_is_open(channel) != 0) {
      ssh_channel_close(channel);
    }
    ssh_channel_free(channel);
  }
};
struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SessionOwner = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelOwner = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyOwner = std::unique_ptr<ssh_key_struct, KeyFree>;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "user";
  std::string key;
  std::string caseName;
  std::string prompt = "user@host:/# ";
  int count = 2000;
  int sessions = 50;
  double seconds = 10;
  std::string fixture;
  std::string path = "/tmp";
  bool nagle = false;
  std::string interleave;
};

Error SshError(std::string_view what, ssh_session session) {
  return Error(std::string(what) + ": " + ssh_get_error(session));
}

Result<SessionOwner> Connect(const Options& options) {
  SessionOwner session(ssh_new());
  if (!session) {
    return Fail("ssh_new failed");
  }
  const unsigned int port = static_cast<unsigned int>(options.port);
  const int verbosity = SSH_LOG_NOLOG;
  const int noConfig = 0;
  const int noDelay = options.nagle ? 0 : 1;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, options.host.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_USER, options.user.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  // Small packets leave at once, as with an interactive OpenSSH client.
  ssh_options_set(session.get(), SSH_OPTIONS_NODELAY, &noDelay);
  if (ssh_connect(session.get()) != SSH_OK) {
    return Fail(SshError("connect", session.get()));
  }
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(options.key.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
    return Fail("cannot read the key " + options.key);
  }
  const KeyOwner key(raw);
  if (ssh_userauth_publickey(session.get(), nullptr, key.get()) != SSH_AUTH_SUCCESS) {
    return Fail(SshError("publickey authentication", session.get()));
  }
  return session;
}

// ---- One terminal session ----

// A session channel with a pseudo-terminal and a shell, and the output read from it so far.
class Terminal {
 public:
  static Result<Terminal> Open(ssh_session session) {
    ChannelOwner channel(ssh_channel_new(session));
    if (!channel) {
      return Fail(SshError("channel", session));
    }
    if (ssh_channel_open_session(channel.get()) != SSH_OK) {
      return Fail(SshError("open session", session));
    }
    if (ssh_channel_request_pty_size(channel.get(), "xterm", 80, 24) != SSH_OK) {
      return Fail(SshError("pty-req", session));
    }
    if (ssh_channel_request_shell(channel.get()) != SSH_OK) {
      return Fail(SshError("shell", session));
    }
    return Terminal(std::move(channel));
  }

  // Reads what has arrived, without waiting. False once the channel has ended.
  Result<bool> Pump() {
    char buffer[16384];
    for (;;) {
      const int n =
          ssh_channel_read_nonblocking(channel_.get(), buffer, sizeof buffer, /*is_stderr=*/0);
      if (n == SSH_EOF) {
        return false;
      }
      if (n == SSH_ERROR) {
        return Fail(SshError("read", ssh_channel_get_session(channel_.get())));
      }
      if (n == 0) {
        return ssh_channel_is_eof(channel_.get()) == 0;
      }
      output_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Whether the output holds `marker`; if so, everything up to its end is dropped.
  bool Take(std::string_view marker) {
    const size_t at = output_.find(marker);
    if (at == std::string::npos) {
      return false;
    }
    output_.erase(0, at + marker.size());
    return true;
  }

  Status Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n =
          ssh_channel_write(channel_.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
      if (n < 0) {
        return Fail(SshError("write", ssh_channel_get_session(channel_.get())));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  const std::string& Output() const { return output_; }

 private:
  explicit Terminal(ChannelOwner channel) : channel_(std::move(channel)) {}

  ChannelOwner channel_;
  std::string output_;
};

// Waits until the session's socket has something to read, at most `timeoutMs`.
void WaitReadable(ssh_session session, int timeoutMs) {
  pollfd fd{ssh_get_fd(session), POLLIN, 0};
  (void)::poll(&fd, 1, timeoutMs);
}

// Reads until the terminal's output holds `marker` (dropping everything up to its end).
Status WaitFor(ssh_session session, Terminal& terminal, std::string_view marker) {
  const auto deadline = Clock::now() + kWaitLimit;
  for (;;) {
    auto open = terminal.Pump();
    if (!open) {
      return Fail(open.error());
    }
    if (terminal.Take(marker)) {
      return {};
    }
    if (!*open) {
      return Fail("the session ended before " + std::string(marker) +
                  "; output: " + terminal.Output());
    }
    if (Clock::now() > deadline) {
      return Fail("no " + std::string(marker) + " within the limit; output: " + terminal.Output());
    }
    WaitReadable(session, 100);
  }
}

// ---- Output ----

std::string JsonNumbers(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.9g", i == 0 ? "" : ",", values[i]);
    out += text;
  }
  return out + "]";
}

// ---- echo-rtt and test-d: one session, one line at a time ----

// The first line that `command` prints, run through /bin/sh; an error when it fails.
Result<std::string> FirstLineOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return Fail("cannot run " + command);
  }
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  if (::pclose(pipe) != 0) {
    return Fail(command + " failed: " + output);
  }
  return output.substr(0, output.find('\n'));
}

// Lines as a JSON array of strings, quotes and backslashes escaped, control characters dropped.
std::string JsonStrings(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (const std::string& line : lines) {
    out += out.size() > 1 ? ", \"" : "\"";
    for (const char c : line) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      if (static_cast<unsigned char>(c) >= 0x20) {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

int RoundTrips(const Options& options, const std::string& line, const std::string& answer) {
  auto session = Connect(options);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().Message().c_str());
    return 1;
  }
  auto terminal = Terminal::Open(session->get());
  if (!terminal) {
    std::fprintf(stderr, "%s\n", terminal.error().Message().c_str());
    return 1;
  }
  if (auto first = WaitFor(session->get(), *terminal, options.prompt); !first) {
    std::fprintf(stderr, "first prompt: %s\n", first.error().Message().c_str());
    return 1;
  }
  const std::string marker = answer + options.prompt;
  std::vector<double> samples;
  std::vector<std::string> interleaved;
  samples.reserve(static_cast<size_t>(options.count));
  for (int i = 0; i < options.count; ++i) {
    if (!options.interleave.empty()) {
      auto printed = FirstLineOf(options.interleave);
      if (!printed) {
        std::fprintf(stderr, "round %d: %s\n", i, printed.error().Message().c_str());
        return 1;
      }
      interleaved.push_back(std::move(*printed));
    }
    const auto start = Clock::now();
    if (auto sent = terminal->Send(line); !sent) {
      std::fprintf(stderr, "%s\n", sent.error().Message().c_str());
      return 1;
    }
    if (auto answered = WaitFor(session->get(), *terminal, marker); !answered) {
      std::fprintf(stderr, "round %d: %s\n", i, answered.error().Message().c_str());
      return 1;
    }
    samples.push_back(SecondsSince(start));
  }
  std::printf("{\"samples\": %s, \"interleaved\": %s}\n", JsonNumbers(samples).c_str(),
              JsonStrings(interleaved).c_str());
  return 0;
}

// ---- sessions-throughput: the TRAMP set-up lines in a loop on many sessions ----

// One command as it is sent (a here-document spans several lines) and the prompt that follows
// its answer.
struct Step {
  std::string text;
  std::string promptAfter;
};

// The value of the PS1 assignment in a line, with the shell's backslash escapes removed; none
// when the line assigns no PS1.
std::optional<std::string> AssignedPrompt(std::string_view line) {
  size_t at = line.find("PS1=");
  if (at == std::string_view::npos || (at > 0 && line[at - 1] != ' ')) {
    return std::nullopt;
  }
  std::string value;
  for (size_t i = at + 4; i < line.size() && line[i] != ' '; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
    }
    value += line[i];
  }
  return value;
}

Result<std::vector<Step>> ReadFixture(const std::string& path, const std::string& firstPrompt) {
  std::ifstream in(path);
  if (!in) {
    return Fail("cannot read " + path);
  }
  std::vector<Step> steps;
  std::string prompt = firstPrompt;
  std::string line;
  std::string heredocEnd;
  while (std::getline(in, line)) {
    if (heredocEnd.empty() && line.starts_with("# ")) {
      continue;
    }
    if (!heredocEnd.empty()) {
      steps.back().text += line + "\n";
      if (line == heredocEnd) {
        heredocEnd.clear();
      }
      continue;
    }
    if (const auto assigned = AssignedPrompt(line)) {
      prompt = *assigned;
    }
    steps.push_back({line + "\n", prompt});
    if (const size_t marker = line.find("<<'"); marker != std::string::npos) {
      const size_t close = line.find('\'', marker + 3);
      heredocEnd = line.substr(marker + 3, close - marker - 3);
    }
  }
  if (steps.empty()) {
    return Fail(path + " holds no command");
  }
  return steps;
}

int SessionsThroughput(const Options& options) {
  auto steps = ReadFixture(options.fixture, options.prompt);
  if (!steps) {
    std::fprintf(stderr, "%s\n", steps.error().Message().c_str());
    return 1;
  }
  // The loop starts again after the last step, whose prompt is then the current one.
  auto session = Connect(options);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().Message().c_str());
    return 1;
  }
  struct Runner {
    Terminal terminal;
    size_t step = 0;
    long answered = 0;
    bool done = false;
  };
  std::vector<Runner> runners;
  for (int i = 0; i < options.sessions; ++i) {
    auto terminal = Terminal::Open(session->get());
    if (!terminal) {
      std::fprintf(stderr, "session %d: %s\n", i, terminal.error().Message().c_str());
      return 1;
    }
    runners.push_back({std::move(*terminal)});
  }
  for (Runner& runner : runners) {
    if (auto first = WaitFor(session->get(), runner.terminal, options.prompt); !first) {
      std::fprintf(stderr, "first prompt: %s\n", first.error().Message().c_str());
      return 1;
    }
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(options.seconds);
  for (Runner& runner : runners) {
    if (auto sent = runner.terminal.Send((*steps)[0].text); !sent) {
      std::fprintf(stderr, "%s\n", sent.error().Message().c_str());
      return 1;
    }
  }
  size_t running = runners.size();
  auto lastProgress = Clock::now();
  while (running > 0) {
    bool progress = false;
    for (Runner& runner : runners) {
      if (runner.done) {
        continue;
      }
      auto open = runner.terminal.Pump();
      if (!open || !*open) {
        std::fprintf(stderr, "a session ended: %s\n",
                     open ? runner.terminal.Output().c_str() : open.error().Message().c_str());
        return 1;
      }
      while (!runner.done && runner.terminal.Take((*steps)[runner.step].promptAfter)) {
        progress = true;
        ++runner.answered;
        runner.step = (runner.step + 1) % steps->size();
        if (Clock::now() >= end) {
          runner.done = true;
          --running;
          break;
        }
        if (auto sent = runner.terminal.Send((*steps)[runner.step].text); !sent) {
          std::fprintf(stderr, "%s\n", sent.error().Message().c_str());
          return 1;
        }
      }
    }
    if (progress) {
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > kWaitLimit) {
      std::fprintf(stderr, "no answer within the limit; a session's output: %s\n",
                   runners.front().terminal.Output().c_str());
      return 1;
    }
    if (!progress) {
      WaitReadable(session->get(), 100);
    }
  }
  long total = 0;
  for (const Runner& runner : runners) {
    total += runner.answered;
  }
  std::printf("{\"commands\": %ld, \"seconds\": %.6f, \"steps\": %zu}\n", total,
              SecondsSince(start), steps->size());
  return 0;
}

// ---- many-sessions: all open at once, each answering ----

int ManySessions(const Options& options) {
  auto session = Connect(options);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().Message().c_str());
    return 1;
  }
  const auto start = Clock::now();
  std::vector<Terminal> terminals;
  std::string openError;
  for (int i = 0; i < options.sessions; ++i) {
    auto terminal = Terminal::Open(session->get());
    if (!terminal) {
      openError = terminal.error().Message();
      break;
    }
    terminals.push_back(std::move(*terminal));
  }
  const double openSeconds = SecondsSince(start);
  const std::string marker = "x\r\n" + options.prompt;
  // Each session gets its line once its first prompt is there; it has answered once the prompt
  // after "x" is there too.
  std::vector<int> stage(terminals.size(), 0);
  size_t answered = 0;
  const auto deadline = Clock::now() + kWaitLimit;
  while (answered < terminals.size() && Clock::now() < deadline) {
    bool progress = false;
    for (size_t i = 0; i < terminals.size(); ++i) {
      if (stage[i] == 2) {
        continue;
      }
      auto open = terminals[i].Pump();
      if (!open || !*open) {
        stage[i] = 2;  // Ended without answering: counted as missing.
        continue;
      }
      if (stage[i] == 0 && terminals[i].Take(options.prompt)) {
        stage[i] = 1;
        progress = true;
        if (!terminals[i].Send("echo x\n")) {
          stage[i] = 2;
          continue;
        }
      }
      if (stage[i] == 1 && terminals[i].Take(marker)) {
        stage[i] = 2;
        ++answered;
        progress = true;
      }
    }
    if (!progress) {
      WaitReadable(session->get(), 100);
    }
  }
  const double allSeconds = SecondsSince(start);
  std::printf(
      "{\"ready\": true, \"asked\": %d, \"opened\": %zu, \"answered\": %zu, "
      "\"open_seconds\": %.6f, \"seconds\": %.6f, \"error\": \"%s\"}\n",
      options.sessions, terminals.size(), answered, openSeconds, allSeconds,
      openError.empty() ? "" : "a channel could not be opened");
  if (!openError.empty()) {
    std::fprintf(stderr, "open: %s\n", openError.c_str());
  }
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  terminals.clear();
  return 0;
}

// ---- Command line ----

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--user") {
      options.user = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--case") {
      options.caseName = value;
    } else if (flag == "--prompt") {
      options.prompt = value;
    } else if (flag == "--count") {
      options.count = std::atoi(value.c_str());
    } else if (flag == "--sessions") {
      options.sessions = std::atoi(value.c_str());
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (flag == "--fixture") {
      options.fixture = value;
    } else if (flag == "--path") {
      options.path = value;
    } else if (flag == "--nagle") {
      options.nagle = value == "1";
    } else if (flag == "--interleave") {
      options.interleave = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.port <= 0 || options.key.empty() || options.caseName.empty()) {
    return std::nullopt;
  }
  return options;
}

int Run(const Options& options) {
  if (options.caseName == "echo-rtt") {
    return RoundTrips(options, "echo x\n", "x\r\n");
  }
  if (options.caseName == "test-d") {
    return RoundTrips(options,
                      "test -d " + options.path + " 2>/dev/null; echo tramp_exit_status $?\n",
                      "tramp_exit_status 0\r\n");
  }
  if (options.caseName == "sessions-throughput") {
    return SessionsThroughput(options);
  }
  if (options.caseName == "many-sessions") {
    return ManySessions(options);
  }
  std::fprintf(stderr, "unknown case %s\n", options.caseName.c_str());
  return 2;
}

}  // namespace
}  // namespace mfs

int main(int argc, char** argv) {
  const auto options = mfs::ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s --port PORT --key PATH --case CASE [options]\n", argv[0]);
    return 2;
  }
  ssh_init();
  const int status = mfs::Run(*options);
  ssh_finalize();
  return status;
}
