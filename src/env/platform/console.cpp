#include "env/platform/console.h"

namespace qex {}  // namespace qex
