#include "message/sigcheck.h"

namespace qex {}  // namespace qex
