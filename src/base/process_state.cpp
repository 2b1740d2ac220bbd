#include "base/process_state.h"

namespace qex {

settings_state settings;
run_state run;

}  // namespace qex
