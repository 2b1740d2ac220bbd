#include "trust/keymaint.h"

namespace qex {}  // namespace qex
