#include "message/pk_encrypt.h"

namespace qex {}  // namespace qex
