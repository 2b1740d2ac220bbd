#include "keys/listing.h"

namespace qex {}  // namespace qex
