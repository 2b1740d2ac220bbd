#pragma once
// Trust maintenance: from the user's own ultimately trusted keys (axiomatic: their
// secret key is on the secret ring and the user accepted them), chains of verified
// certifications are traced through keys whose owners the user trusts as introducers;
// the owners newly reached are asked about; every user ID's validity is derived from the
// trust of its certifications; and the trust bytes that changed are written back into
// the ring in place. Weights and thresholds come from MARGINALS_NEEDED and
// COMPLETES_NEEDED, the chain length from CERT_DEPTH (at most 8).

#include <cstdint>
#include <string>
#include <vector>

#include "keys/keyring.h"

namespace qex {

// maint_update flags.
constexpr int MAINT_LIST_ONLY = 0x01;  // list the trust table, never update the ring
constexpr int MAINT_VERBOSE = 0x02;    // show the passes at work
// The command that runs the maintenance has just replaced the ring, keeping the ring it
// found as ".bak": an update replaces the ring again without a new backup, so that the
// ".bak" still holds the ring from before the command.
constexpr int MAINT_KEEP_BACKUP = 0x04;

// The longest certification chain traced, whatever CERT_DEPTH says.
constexpr int MAX_CERT_DEPTH = 8;

enum class maint_mode {
  CHECK,   // compare only; owner-trust questions are counted, not asked
  UPDATE,  // ask the questions and rewrite the trust packets that changed
};

struct trust_pass_options {
  maint_mode mode = maint_mode::CHECK;
  bool verbose = false;           // verbose maintenance
  std::vector<key_id> new_keys;   // offered as ultimately trusted when their secret key exists
  bool with_backup_ring = false;  // compare secret keys with the BAKRING copy
  bool report_missing_secret_ring = true;  // "Can't open secret key ring file"
};

struct trust_pass_result {
  int status = 0;             // trust bytes changed or differing, or negative
  int skipped_questions = 0;  // owner-trust questions check mode passed over
};

// The three passes over the ring: read it and find the axiomatic keys, trace the chains,
// compare (check mode) or write back (update mode) every trust byte under the bits
// maintenance owns. Nothing is written unless the whole ring still matches what the
// first pass read. status: the count, or -7 for a missing trust packet, -1 for a
// duplicate key, a ring changed under it, or a ring that cannot be opened, another
// negative read code for a damaged ring (each after its message).
[[nodiscard]] trust_pass_result run_trust_passes(const std::string& ring,
                                                 const trust_pass_options& options);

// -kc and -km: a check of the ring, the trust table listed, and (unless MAINT_LIST_ONLY)
// an update of a copy that replaces the ring (its old copy kept as ".bak") once the user
// agrees (batch mode: agreed). The number of trust bytes changed or needing change, or
// negative (the ring then as it was).
[[nodiscard]] int maint_update(const std::string& ring, int flags);

// After a command changed the ring: the passes in update mode, quietly, on the ring
// itself; new_keys are offered as ultimately trusted. The count, or negative (the ring
// then as it was).
[[nodiscard]] int update_ring_trust(const std::string& ring,
                                    const std::vector<key_id>& new_keys = {});

// The owner-trust question about an introducer. In filter or batch mode 0 without
// asking. Otherwise the answer's first character: 1 unknown (1), 2 untrusted (2), 3
// marginal (5), 4 complete (6); anything else keeps the trust byte's owner trust.
[[nodiscard]] int ask_owner_trust(const std::string& name, std::uint8_t trust);

}  // namespace qex
