#pragma once
// The user's break request ends a run from whatever depth it is noticed at: the places
// that look at the break flag throw run_interrupted, which only main catches, so that
// every wiper, file holder and temporary file on the way is cleaned up by its
// destructor before the run ends with the interrupt's exit code.

namespace qex {

struct run_interrupted {};

}  // namespace qex
