#include "crypto/md5.h"

namespace qex {}  // namespace qex
