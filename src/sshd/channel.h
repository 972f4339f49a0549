// A session channel's common part: libssh's callbacks, the answers to channel requests, the
// client's data on its way to the session's kind, output towards the client, EOF and close. What
// the session does with its data (a command loop on a terminal, for one) is its kind.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mfs {

class SessionChannel;

// What one kind of session does with its channel. Every call comes from the connection's event
// loop.
class SessionKind {
 public:
  virtual ~SessionKind() = default;

  // Requests the kind may accept; true accepts. Every other request is refused.
  virtual bool AcceptPty(std::string_view term, uint32_t width, uint32_t height);
  virtual bool AcceptShell();
  virtual bool AcceptSubsystem(std::string_view name);
  virtual bool AcceptExec(std::string_view command);

  // Once, at the first round after the channel opened; false when the session cannot start.
  virtual bool Start(SessionChannel& channel) = 0;
  // The client's data: how many bytes of `data` the kind takes now. The rest stays in libssh's
  // buffer, which holds back the client's window, until the kind pulls it (PullInput).
  virtual size_t TakeInput(std::span<const char> data) = 0;
  // After every round of the event loop: true when the session is over from the kind's side.
  virtual bool Done() const = 0;
  // After every round that did not end the session.
  virtual void Settle() = 0;
  // The channel is ending: let go of what is polled and wake what waits.
  virtual void Stop() = 0;
  // Whether work the kind started elsewhere (a thread) has finished; it is kept until then.
  virtual bool Finished() const = 0;
  // The exit status sent before the channel closes, if the kind has one.
  virtual std::optional<int> ExitStatus() const { return std::nullopt; }
  // The signal that ended the session's command instead ("TERM", without "SIG"), if one did: it
  // is reported in place of an exit status.
  virtual std::optional<std::string> ExitSignal() const { return std::nullopt; }
  // Whether the session tells the client the end of its output (EOF) before its exit status, as
  // a command's session does.
  virtual bool SendsEof() const { return false; }
};

class SessionChannel {
 public:
  // The most output that waits for the channel; beyond it the kind leaves output where it comes
  // from (the terminal, for one), which holds back the program that writes it.
  static constexpr size_t kMaxWaitingOutput = 64 * 1024;
  // The most client input libssh can hold for a channel while the client keeps to its window:
  // libssh (0.10) keeps window and buffer together below 1,920,000 bytes.
  static constexpr size_t kMostBufferedInput = 2 * 1024 * 1024;

  // `number` names the channel in the log: the connection's channels count from 0.
  SessionChannel(ssh_channel channel, std::unique_ptr<SessionKind> kind, int number);
  // The connection ends every session before libssh's session goes; this is only the owner's
  // last word on the channel.
  ~SessionChannel();
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // After every round of the event loop: start the kind once, end the session when the client
  // closed, the kind is done or something failed, and let the kind settle otherwise.
  void Settle();
  // The kind stops, and the channel is closed (when `sendClose`) and handed back to libssh.
  void End(bool sendClose);
  bool Ended() const { return ended_; }
  bool Finished() const { return kind_->Finished(); }

  // For the kind.
  bool EofReceived() const { return eofReceived_; }
  // Client bytes that libssh still buffers for the channel.
  size_t Buffered() const { return buffered_; }
  // Moves all that libssh buffers for the channel out of it.
  std::string PullInput();
  // How many bytes Send takes now: what the client's window has room for beyond the output that
  // waits already, and never more than kMaxWaitingOutput in all.
  size_t OutputRoom() const { return RoomWithin(kMaxWaitingOutput); }
  // The same with `most` in place of kMaxWaitingOutput: for output that is in memory already.
  size_t RoomWithin(size_t most) const;
  // Output towards the client. What libssh does not take now (the window is full, or keys are
  // being exchanged again) waits, in order, and goes out in a later round; nothing is dropped.
  // False when the channel failed.
  bool Send(std::span<const char> bytes);
  // The same for the standard error (extended data), which waits beside the output.
  bool SendErrors(std::span<const char> bytes);
  // Marks the session as failed; it ends after this round.
  void Fail() { failed_ = true; }

 private:
  static SessionChannel& Self(void* userdata) { return *static_cast<SessionChannel*>(userdata); }
  // Hands libssh as much of the waiting output as it takes now; false when the channel failed.
  bool FlushOutput();
  // Hands libssh as much of `stream` as it takes now; false when the channel failed.
  bool Flush(bool errors);
  size_t WaitingOutput() const { return waiting_.Size() + waitingErrors_.Size(); }
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr,
                    void* userdata);
  static void OnEof(ssh_session, ssh_channel, void* userdata);
  static void OnClose(ssh_session, ssh_channel, void* userdata);
  static int OnWriteWontBlock(ssh_session, ssh_channel, uint32_t, void*);
  static int OnPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int,
                          int, void* userdata);
  static int OnShellRequest(ssh_session, ssh_channel, void* userdata);
  static int OnExecRequest(ssh_session, ssh_channel, const char* command, void* userdata);
  static int OnEnvRequest(ssh_session, ssh_channel, const char*, const char*, void*);
  static int OnSubsystemRequest(ssh_session, ssh_channel, const char* name, void* userdata);
  static void OnSignal(ssh_session, ssh_channel, const char*, void*);
  static void OnExitStatus(ssh_session, ssh_channel, int, void*);
  static void OnExitSignal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                           void*);

  ssh_channel channel_;
  std::unique_ptr<SessionKind> kind_;
  const int number_;
  ssh_channel_callbacks_struct callbacks_{};
  bool started_ = false;
  bool ended_ = false;
  bool eofReceived_ = false;
  bool closeReceived_ = false;
  bool failed_ = false;
  size_t buffered_ = 0;
  // Output that libssh has not taken yet, from `offset` on.
  struct Waiting {
    std::string bytes;
    size_t offset = 0;
    size_t Size() const { return bytes.size() - offset; }
  };
  Waiting waiting_;
  Waiting waitingErrors_;
};

// Logs the type of a channel request as it arrives.
void LogRequest(std::string_view type);

}  // namespace mfs
