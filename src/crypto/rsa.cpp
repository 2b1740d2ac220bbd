#include "crypto/rsa.h"

namespace qex {}  // namespace qex
