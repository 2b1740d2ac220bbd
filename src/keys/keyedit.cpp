#include "keys/keyedit.h"

namespace qex {}  // namespace qex
