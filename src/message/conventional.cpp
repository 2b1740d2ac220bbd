#include "message/conventional.h"

namespace qex {}  // namespace qex
