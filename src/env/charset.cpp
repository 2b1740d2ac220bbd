#include "env/charset.h"

namespace qex {

void init_charset() {}

// No conversion tables are selected yet: every character stands for itself.
unsigned char to_external_char(unsigned char c) { return c; }
unsigned char to_internal_char(unsigned char c) { return c; }

}  // namespace qex
