#include "keys/keygen.h"

namespace qex {}  // namespace qex
