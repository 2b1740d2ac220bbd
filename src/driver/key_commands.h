#pragma once
// The key commands (-k and its letter): the arguments each one takes, the questions when
// an argument is missing, and the exit code of each failure.

namespace qex {

// Runs the key command of the letter with the file arguments. 0 or a status from the
// operation (the run's exit code); negative after its failure message, with
// run.error_level set (the run then ends through fail_usage).
[[nodiscard]] int key_command(char key_letter);

}  // namespace qex
