#include "keys/keyadd.h"

namespace qex {}  // namespace qex
