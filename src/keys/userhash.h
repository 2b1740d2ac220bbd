#pragma once
// Names for key IDs: the first user ID of a key on the registered rings, through a table
// built in one pass or by scanning the rings; and the string store that holds such texts
// for the length of one command and frees them in one step.

#include <cstddef>
#include <optional>
#include <string>

#include "keys/keyring.h"

namespace qex {

constexpr std::size_t MAXKR = 8;          // registered rings
constexpr std::size_t ALLOC_UNIT = 4000;  // bytes per store block

// Registers a ring (none: the PUBRING setting); a name already registered is ignored.
// A ninth ring breaks the assertion "nkr < MAXKR".
void lookup_add_ring(const std::optional<std::string>& ring = std::nullopt);

// Builds the table from the registered rings in order: the first ring that holds a key
// names it, with the key's first user ID. Unreadable rings are passed over.
void lookup_open();

// The first user ID of the key with this ID, or null. With no table, the registered rings
// are scanned (the PUBRING setting when none is registered) and the text is kept in a
// buffer that the next call overwrites.
[[nodiscard]] const char* lookup_name(const key_id& id);

// Forgets the table and the registered rings and frees the string store; texts returned
// by lookup_name and store_str become invalid.
void lookup_close();

// A copy of text in the store, or null (with "store_str: string too long\n" on the error
// stream) when the text and its terminator take more than ALLOC_UNIT bytes, or when no
// memory is left ("Out of memory.").
[[nodiscard]] char* store_str(const char* text);

// size bytes in the store, or null when no memory is left; sizes of ALLOC_UNIT or more
// break the assertion "size < ALLOC_UNIT".
[[nodiscard]] void* store_alloc(std::size_t size);

}  // namespace qex
