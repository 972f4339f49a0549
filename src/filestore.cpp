#include "filestore.h"

namespace mfs {}  // namespace mfs
