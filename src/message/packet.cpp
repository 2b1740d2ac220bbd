#include "message/packet.h"

namespace qex {}  // namespace qex
