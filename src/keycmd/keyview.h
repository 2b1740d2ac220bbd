#pragma once
// Listing the keys of a ring (-kv), with their certifications (-kvv) or fingerprints
// (-kvc), and the keys of a key file met while taking files apart.

#include <cstdio>
#include <string>

namespace qex {

// The result of list_keys_command when a search text matched no key.
constexpr int LIST_NO_MATCH = 67;

// Lists the keys of the ring whose user ID matches the search text (empty: all keys),
// on standard output (through the pager's diversion under -m). -1 when the ring cannot
// be opened or is damaged; with a search text 67 when no key matched, 1 when several
// did, 0 for exactly one; 0 without a search text.
[[nodiscard]] int list_keys_command(const std::string& search, const std::string& ring,
                                    bool with_certifications, bool with_fingerprints);

// The listing of the open ring on the message stream; count receives the keys shown.
// 0 at the end of the ring, or the negative read code that stopped it (after "Could not
// read key from file").
[[nodiscard]] int list_matching_keys(std::FILE* ring, const std::string& search,
                                     const std::string& ring_name, bool with_certifications,
                                     bool with_fingerprints, int& count);

}  // namespace qex
