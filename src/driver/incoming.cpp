#include "driver/incoming.h"

namespace qex {}  // namespace qex
