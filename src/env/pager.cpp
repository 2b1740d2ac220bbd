#include "env/pager.h"

namespace qex {}  // namespace qex
