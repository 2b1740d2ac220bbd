#include "env/platform/signals.h"

namespace qex {}  // namespace qex
