#include "env/charset.h"

namespace qex {}  // namespace qex
