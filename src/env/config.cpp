#include "env/config.h"

namespace qex {}  // namespace qex
