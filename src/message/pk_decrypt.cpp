#include "message/pk_decrypt.h"

namespace qex {}  // namespace qex
