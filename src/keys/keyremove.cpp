#include "keys/keyremove.h"

namespace qex {}  // namespace qex
