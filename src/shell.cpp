#include "shell.h"

namespace mfs {}  // namespace mfs
