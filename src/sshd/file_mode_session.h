// A session of the file mode, whose kind the client's request decides: a shell request makes it
// a terminal session, a subsystem request for "sftp" an SFTP session, an exec request for scp's
// remote end an scp session, any other exec request a command's session (on the terminal, when
// one was asked for). Nothing starts before one of them was accepted, so that an SFTP or
// scp client never sees a prompt.
#pragma once

#include <functional>
#include <memory>

#include "sshd/channel.h"

namespace mfs {

class FileModeSession : public SessionKind {
 public:
  using Subsystems = std::function<std::unique_ptr<SessionKind>(std::string_view name)>;
  // The kind that serves an exec request's command; none for a command that is refused.
  using Commands = std::function<std::unique_ptr<SessionKind>(std::string_view command)>;
  FileModeSession(std::unique_ptr<SessionKind> terminal, Subsystems subsystems, Commands commands);

  bool AcceptPty(std::string_view term, uint32_t width, uint32_t height) override;
  bool AcceptShell() override;
  bool AcceptSubsystem(std::string_view name) override;
  bool AcceptExec(std::string_view command) override;
  bool Start(SessionChannel& channel) override;
  size_t TakeInput(std::span<const char> data) override;
  bool Done() const override;
  void Settle() override;
  void Stop() override;
  bool Finished() const override;
  std::optional<int> ExitStatus() const override;
  std::optional<std::string> ExitSignal() const override;
  bool SendsEof() const override;

 private:
  std::unique_ptr<SessionKind> terminal_;
  Subsystems subsystems_;
  Commands commands_;
  std::unique_ptr<SessionKind> chosen_;
  SessionChannel* channel_ = nullptr;
  bool started_ = false;
  bool ptyAccepted_ = false;
};

}  // namespace mfs
