#include "keys/lookup.h"

namespace qex {}  // namespace qex
