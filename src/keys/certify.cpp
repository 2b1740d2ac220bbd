#include "keys/certify.h"

namespace qex {}  // namespace qex
