#include "message/sign.h"

namespace qex {}  // namespace qex
