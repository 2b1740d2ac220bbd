#include "env/fileio.h"

namespace qex {}  // namespace qex
