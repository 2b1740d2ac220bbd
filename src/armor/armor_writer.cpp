#include "armor/armor_writer.h"

namespace qex {}  // namespace qex
