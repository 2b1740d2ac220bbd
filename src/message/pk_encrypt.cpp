#include "message/pk_encrypt.h"

namespace qex {

// Placeholder until the key lookup lands: refuses every recipient.
int encryptfile(const std::vector<std::string>&, const char*, const char*, bool) { return -1; }
int encrypt_to_recipient(std::FILE*, const std::string&, const std::uint8_t*, std::size_t,
                         int accepted) {
  return accepted;
}
void self_recipient_id(std::string&) {}

}  // namespace qex
