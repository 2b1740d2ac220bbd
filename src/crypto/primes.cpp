#include "crypto/primes.h"

namespace qex {}  // namespace qex
