#include "message/sign.h"

namespace qex {

// Placeholder until the key lookup lands.
int signfile(bool, bool, const char*, const char*, const char*, char, const char*) { return -1; }

}  // namespace qex
