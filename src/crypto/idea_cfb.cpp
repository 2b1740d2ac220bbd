#include "crypto/idea_cfb.h"

namespace qex {}  // namespace qex
