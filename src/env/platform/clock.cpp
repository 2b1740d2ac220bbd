#include "env/platform/clock.h"

namespace qex {}  // namespace qex
