#include "keys/keyring.h"

namespace qex {}  // namespace qex
