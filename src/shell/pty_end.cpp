#include "shell/pty_end.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

namespace mfs {
namespace {

Result<int> OpenDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error::FromErrno("open " + path, errno));
  }
  return fd;
}

}  // namespace

Error InvalidArgument() {
  return Error::FromErrno("", EINVAL);
}

const Error& ErrFileClosed() {
  static const Error closed("file already closed");
  return closed;
}

Result<Pair> OpenPair() {
  const Result<int> masterFd = OpenDevice("/dev/ptmx");
  if (!masterFd) {
    return Fail(masterFd.error());
  }
  Pair pair{PtyEnd("ptm", *masterFd), PtyEnd()};
  unsigned int number = 0;
  if (auto asked = pair.master.Request(TIOCGPTN, &number); !asked) {
    return Fail(asked.error());
  }
  const std::string slavePath = "/dev/pts/" + std::to_string(number);
  // The grant step: asking for the number once more, which changes nothing on Linux.
  if (auto granted = pair.master.Request(TIOCGPTN, &number); !granted) {
    return Fail(granted.error());
  }
  int lock = 0;
  if (auto unlocked = pair.master.Request(TIOCSPTLCK, &lock); !unlocked) {
    return Fail(unlocked.error());
  }
  const Result<int> slaveFd = OpenDevice(slavePath);
  if (!slaveFd) {
    return Fail(slaveFd.error());
  }
  pair.slave = PtyEnd(slavePath, *slaveFd);
  if (auto nonBlocking = pair.master.SetNonBlocking(); !nonBlocking) {
    return Fail(nonBlocking.error());
  }
  return pair;
}

}  // namespace mfs
