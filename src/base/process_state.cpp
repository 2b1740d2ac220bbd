/*
 * Defines the process-wide state; settings is a read-only view of what mutable_settings() returns.
 */
#include "base/process_state.h"

namespace qex {

namespace {
settings_state the_settings;
}  // namespace

const settings_state& settings = the_settings;

settings_state& mutable_settings() noexcept {
  return the_settings;
}
run_state run;

}  // namespace qex
