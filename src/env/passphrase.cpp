#include "env/passphrase.h"

namespace qex {}  // namespace qex
