#include "keys/usage.h"

namespace qex {}  // namespace qex
