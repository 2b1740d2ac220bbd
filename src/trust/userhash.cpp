#include "trust/userhash.h"

namespace qex {}  // namespace qex
