#include "armor/armor_reader.h"

namespace qex {}  // namespace qex
