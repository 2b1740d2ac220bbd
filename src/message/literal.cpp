#include "message/literal.h"

namespace qex {}  // namespace qex
