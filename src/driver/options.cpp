#include "driver/options.h"

namespace qex {}  // namespace qex
