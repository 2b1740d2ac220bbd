#include "compress/deflate.h"

namespace qex {}  // namespace qex
