#include "handler.h"

namespace mfs {}  // namespace mfs
