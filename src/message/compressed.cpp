#include "message/compressed.h"

namespace qex {}  // namespace qex
