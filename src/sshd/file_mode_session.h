// A session of the file mode, whose kind the client's request decides: a shell request makes it
// a terminal session, a subsystem request for "sftp" an SFTP session. Nothing starts before one
// of them was accepted, so that an SFTP client never sees a prompt.
#pragma once

#include <functional>
#include <memory>

#include "sshd/channel.h"

namespace mfs {

class FileModeSession : public SessionKind {
 public:
  using Subsystems = std::function<std::unique_ptr<SessionKind>(std::string_view name)>;
  FileModeSession(std::unique_ptr<SessionKind> terminal, Subsystems subsystems);

  bool AcceptPty(std::string_view term, uint32_t width, uint32_t height) override;
  bool AcceptShell() override;
  bool AcceptSubsystem(std::string_view name) override;
  bool Start(SessionChannel& channel) override;
  size_t TakeInput(std::span<const char> data) override;
  bool Done() const override;
  void Settle() override;
  void Stop() override;
  bool Finished() const override;
  std::optional<int> ExitStatus() const override;

 private:
  std::unique_ptr<SessionKind> terminal_;
  Subsystems subsystems_;
  std::unique_ptr<SessionKind> chosen_;
  SessionChannel* channel_ = nullptr;
  bool started_ = false;
};

}  // namespace mfs
