#include "crypto/mpi.h"

namespace qex {}  // namespace qex
