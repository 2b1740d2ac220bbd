#include "message/pk_decrypt.h"

namespace qex {

// Placeholder until the key lookup lands.
int decryptfile(const char*, const char*) { return -1; }

}  // namespace qex
