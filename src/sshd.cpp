#include "sshd.h"

namespace mfs {}  // namespace mfs
