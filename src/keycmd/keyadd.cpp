/*
 * Adds the keys of a key file, binary or armored, to a key ring, merging what is new into keys the
 * ring already holds. The key file is read into groups and the ring is indexed by key ID. Each
 * readable key is then either collected as new, set aside for merging or passed over. Merging
 * changes nothing on disk: it gathers edits whose positions refer to the old ring. At the end the
 * edits are written to a temporary copy, which is checked, given its trust bytes and then put in
 * the ring's place, so a failure before that last step leaves the ring as it was.
 */
#include "keycmd/keyadd.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "armor/armor_reader.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/mpi.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/certify.h"
#include "keycmd/keycheck.h"
#include "keycmd/keygroup.h"
#include "keycmd/ringedit.h"
#include "keys/certcheck.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "keys/userhash.h"
#include "trust/keymaint.h"
#include "trust/trust_bytes.h"

namespace qex {

namespace {

// The trust byte of every packet copied onto a public ring, until the maintenance that
// runs before the new ring is saved gives it its meaning.
constexpr std::uint8_t NEW_TRUST = 0x00;
// Limit for the reply to the "press return" prompt; the reply itself is discarded.
constexpr std::size_t ACKNOWLEDGE_MAX = 8;

// Packs the ID with its first byte highest, so an ID ending in 0x12 0x34 gives a number ending in
// 0x1234. The result serves as the key in the sets and maps below.
std::uint64_t id_number(const key_id& id) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : id) {
    v = v << 8 | b;
  }
  return v;
}

// Appends a whole trust packet of three bytes: the tag, the length 1 and the trust byte.
void put_trust(secure_vector<std::uint8_t>& out) {
  out.insert(out.end(), {TAG_TRUST, 1, NEW_TRUST});
}

// What was taken over from the key file. When any() is false, add() ends without writing a ring.
struct add_counts {
  unsigned keys = 0;
  unsigned signatures = 0;
  unsigned userids = 0;
  unsigned revocations = 0;
  [[nodiscard]] bool any() const { return keys + signatures + userids + revocations != 0; }
};

// The certifications that follow the user ID at index in a group, up to the next user ID:
// the indexes of the readable ones.
std::vector<std::size_t> certs_of(const key_group& g, std::size_t index) {
  std::vector<std::size_t> certs;
  for (std::size_t i = index + 1; i < g.items.size() && g.items[i].tag != TAG_USER_ID; ++i) {
    if (is_signature_tag(g.items[i].tag) && g.items[i].status == 0) {
      certs.push_back(i);
    }
  }
  return certs;
}

// The length of the item at index together with the trust packet that follows it.
std::uint32_t with_trust(const key_group& g, std::size_t index) {
  std::uint32_t length = g.items[index].length;
  // A trust packet belongs to the packet before it. If a replaced signature were cut out alone,
  // its trust packet would stay behind and follow some other packet.
  if (index + 1 < g.items.size() && g.items[index + 1].tag == TAG_TRUST) {
    length += g.items[index + 1].length;
  }
  return length;
}

// Reads the groups of the ring up to the key with the ID. 0 with the group; -1 when it is
// not there or the ring cannot be read.
int find_group(const std::string& ring, const key_id& id, key_group& group) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  // The group is reused for each read, so its contents mean something to the caller only when 0 is
  // returned.
  while (read_key_group(f.get(), ring, group) == 0) {
    if (group.status == 0 && group.id == id) {
      return 0;
    }
  }
  return -1;
}

// True when every user ID of the group is completely valid.
bool fully_certified(const key_group& g) {
  // Stays false for a key without user IDs, which therefore does not count as certified.
  bool any = false;
  for (std::size_t i = 0; i < g.items.size(); ++i) {
    if (g.items[i].tag != TAG_USER_ID) {
      continue;
    }
    any = true;
    // A user ID without a trust packet after it counts as not completely valid.
    if (i + 1 >= g.items.size() || g.items[i + 1].tag != TAG_TRUST ||
        (g.items[i + 1].trust & VALIDITY_MASK) != VALIDITY_COMPLETE) {
      return false;
    }
  }
  return any;
}

// One addition of one key file to one ring. The steps share their results through the members, so
// an object is meant for a single call of add(), which runs them in the order they need.
class key_adder {
 public:
  key_adder(std::string key_file, std::string ring, bool keep_backup)
      : m_key_name(std::move(key_file)), m_ring(std::move(ring)), m_keep_backup(keep_backup) {}
  int add();
  // True once the new ring has taken the ring's place.
  [[nodiscard]] bool replaced() const { return m_replaced; }

 private:
  int read_key_file();
  int index_ring();
  bool kinds_fit();
  int take_new_keys();
  int merge_keys();
  void merge_key(const key_group& file_key, const key_group& ring_key);
  void merge_userid_signatures(const key_group& file_key, std::size_t file_uid,
                               const key_group& ring_key, std::size_t ring_uid,
                               std::vector<ring_edit>& edits);
  int check_certification(const key_group& file_key, const std::uint8_t* userid,
                          const group_item& sig);
  std::span<const std::uint8_t> keep(secure_vector<std::uint8_t> bytes);
  bool copy_item(const group_item& item, secure_vector<std::uint8_t>& out, bool trust);
  int finish();
  void offer_certification(const std::string& ring);

  std::string m_key_name;
  std::string m_ring;
  bool m_keep_backup;
  bool m_secret = false;  // the ring is a secret ring: no trust packets
  // Declared before the two files and so destroyed after them: a stream must not outlive a buffer
  // attached to it.
  stream_buffers m_buffers;
  file_ptr m_key_file;
  file_ptr m_ring_file;
  std::vector<key_group> m_keys;
  std::vector<big_integer> m_moduli;  // of m_keys
  // Key ID to the offset of its key packet on the ring.
  std::unordered_map<std::uint64_t, long> m_ring_keys;
  std::map<long, std::size_t> m_merges;  // ring key position -> key-file key
  // The packets of all new keys in one run, which finish() inserts at the start of the ring.
  secure_vector<std::uint8_t> m_new_keys;
  // Owns the bytes that the edits refer to through spans, so it must live until the copy is
  // written. Adding to the end of a deque leaves the earlier elements where they are.
  std::deque<secure_vector<std::uint8_t>> m_inserts;
  std::vector<ring_edit> m_edits;
  // The keys taken as new; the trust maintenance and the offer to certify work from this list.
  std::vector<key_id> m_new_ids;
  add_counts m_count;
  // Needed because add() also returns 0 when there was nothing to add and the ring was left alone.
  bool m_replaced = false;
};

// Takes over the bytes and returns a view of them that holds as long as this object does.
std::span<const std::uint8_t> key_adder::keep(secure_vector<std::uint8_t> bytes) {
  m_inserts.push_back(std::move(bytes));
  return m_inserts.back();
}

// Copies a packet of the key file, never of the ring. Callers build a run of packets by passing
// the same buffer again. With trust set, a public ring gets a fresh trust packet after it; trust
// packets in the key file are not carried over.
bool key_adder::copy_item(const group_item& item, secure_vector<std::uint8_t>& out, bool trust) {
  if (!read_bytes_at(m_key_file.get(), item.position, item.length, out)) {
    msgf("\n\aCould not read key from file '%s'.\n", m_key_name.c_str());
    return false;
  }
  if (trust && !m_secret) {
    put_trust(out);
  }
  return true;
}

// Loads all groups up to the end of the file. Two readable keys with the same ID refuse the whole
// file, so later steps can rely on one key per ID. Keys that cannot be read are kept with their
// status and take no part in that test.
int key_adder::read_key_file() {
  std::set<std::uint64_t> seen;
  key_group g;
  big_integer n{};
  for (;;) {
    // Cleared for each key, so that no bytes of the previous modulus reach m_moduli, whose entries
    // are later compared over their full width.
    n.fill(0);
    const int rc = read_key_group(m_key_file.get(), m_key_name, g, n.data());
    if (rc == RING_END) {
      return 0;
    }
    if (rc < 0) {
      return -1;
    }
    if (g.status == 0 && !seen.insert(id_number(g.id)).second) {
      msgf("\n\aKey file contains duplicate keys: cannot be added to keyring\n");
      return -1;
    }
    // Both vectors grow together: m_moduli[k] must remain the modulus of m_keys[k].
    m_keys.push_back(std::move(g));
    m_moduli.push_back(n);
  }
}

// Records where each readable key of the ring starts. It needs m_secret, so kinds_fit() has to run
// first. A ring that does not exist counts as empty: the index stays empty, and the later steps
// then never touch the unopened m_ring_file.
int key_adder::index_ring() {
  if (!path_exists(m_ring)) {
    return 0;
  }
  m_ring_file.reset(std::fopen(m_ring.c_str(), "rb"));
  if (!m_ring_file) {
    msgf("\n\aCan't open key ring file '%s'\n", m_ring.c_str());
    return -1;
  }
  if (m_secret) {
    m_buffers.attach(nullptr, m_ring_file.get());
  }
  big_integer n{};
  for (;;) {
    // Taken before the packet is read, since the index must hold the start of the packet for a
    // later seek.
    const long at = std::ftell(m_ring_file.get());
    std::uint8_t tag = 0;
    const int rc =
        read_ring_packet(m_ring_file.get(), nullptr, &tag, nullptr, nullptr, nullptr, n.data(),
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == RING_END) {
      return 0;
    }
    // An unreadable key or an unsupported packet is passed over and does not enter the index;
    // other errors end the run.
    if (rc < 0 && rc != RING_BAD_KEY && rc != RING_UNSUPPORTED) {
      msgf("\n\aCould not read key from file '%s'.\n", m_ring.c_str());
      return -1;
    }
    // emplace keeps the entry already there, so with a duplicate on the ring the first one is the
    // key that gets merged.
    if (rc == 0 && is_key_packet_tag(tag) &&
        !m_ring_keys.emplace(id_number(key_id_from_modulus(n.data())), at).second) {
      msgf("Warning: duplicate key in keyring '%s'\n", m_ring.c_str());
    }
  }
}

// A secret key on a public ring would give it away with the next extraction; a public
// key on a secret ring could not be used there.
bool key_adder::kinds_fit() {
  // The first packet of the ring decides its kind.
  std::uint8_t ring_tag = 0;
  if (read_file_head(m_ring.c_str(), &ring_tag, 1) == 1 && is_key_packet_tag(ring_tag)) {
    m_secret = ring_tag == TAG_SECRET_KEY;
  } else {
    // A missing or empty ring takes the kind of the first key in the file. front() needs at least
    // one key, which add() has checked before the call.
    m_secret = m_keys.front().tag == TAG_SECRET_KEY;
  }
  // A single key of the other kind refuses the whole file, before anything is merged.
  for (const key_group& g : m_keys) {
    if ((g.tag == TAG_SECRET_KEY) != m_secret) {
      msgf(m_secret ? "\n\aKey file '%s' contains a public key: it cannot be added to the secret "
                      "key ring '%s'.\n"
                    : "\n\aKey file '%s' contains a secret key: it cannot be added to the public "
                      "key ring '%s'.\n",
           m_key_name.c_str(), m_ring.c_str());
      return false;
    }
  }
  return true;
}

// Sorts the readable keys of the file. One whose ID is not on the ring is shown and copied to
// m_new_keys; one found there with the same modulus goes to m_merges; one with the same ID but
// another modulus is refused, while the remaining keys are still handled.
int key_adder::take_new_keys() {
  for (std::size_t k = 0; k < m_keys.size(); ++k) {
    const key_group& g = m_keys[k];
    if (g.status != 0) {
      continue;  // its integers or version cannot be read: passed over
    }
    if (const auto there = m_ring_keys.find(id_number(g.id)); there != m_ring_keys.end()) {
      big_integer n{};
      std::fseek(m_ring_file.get(), there->second, SEEK_SET);
      const int rc =
          read_ring_packet(m_ring_file.get(), nullptr, nullptr, nullptr, nullptr, nullptr, n.data(),
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      // The key ID is derived from the modulus and does not identify a key by itself, so the full
      // modulus decides. Merging on the ID alone would attach signatures and user IDs to a
      // different key.
      if (rc != 0 || n != m_moduli[k]) {
        msgf(
            "\n\aWarning: Key ID %s matches key ID of key already on \n"
            "key ring '%s', but the keys themselves differ.\n"
            "This is highly suspicious.  This key will not be added to ring.\n"
            "Acknowledge by pressing return: ",
            key_id_text(g.id).data(), m_ring.c_str());
        std::fflush(run.message_stream);
        if (!settings.batchmode) {
          static_cast<void>(prompt_line(ACKNOWLEDGE_MAX));
        }
        continue;
      }
      m_merges.emplace(there->second, k);
      continue;
    }
    bool take = false;
    if (settings.interactive) {
      if (display_key(m_key_file.get(), g.position, DISPLAY_TRUST | DISPLAY_CERTS) == 0) {
        msgf("\nDo you want to add this key to keyring '%s' (y/N)? ", m_ring.c_str());
        std::fflush(run.message_stream);
        take = ask_yes_no('n');
      }
    } else {
      // Without interactive mode there is no question: the key is taken if it can be displayed.
      take = display_key(m_key_file.get(), g.position, DISPLAY_ONE_LINE) == 0;
    }
    if (!take) {
      continue;
    }
    ++m_count.keys;
    m_new_ids.push_back(g.id);
    // The items of a group are the packets after the key packet, so the key packet needs an item
    // of its own to pass through copy_item().
    group_item key_packet;
    key_packet.position = g.position;
    key_packet.length = g.key_length;
    if (!copy_item(key_packet, m_new_keys, true)) {
      return -1;
    }
    // A signature before the first user ID applies to the key itself, as a compromise certificate
    // does, and gets no trust packet. The result is key, trust, certificate, user ID, trust,
    // signature, trust.
    bool seen_userid = false;
    for (const group_item& item : g.items) {
      if (item.tag == TAG_USER_ID) {
        seen_userid = true;
      } else if (!is_signature_tag(item.tag) || item.status != 0) {
        continue;  // trust and comment packets, and certifications that cannot be read
      }
      const bool compromise = !seen_userid && is_signature_tag(item.tag);
      if (!copy_item(item, m_new_keys, !compromise)) {
        return -1;
      }
      if (compromise) {
        msgf("Key has been revoked.\n");
      }
    }
  }
  return 0;
}

// Checks a signature in the key file against the key packet in that file. A null userid is passed
// for a compromise certificate, which covers no user ID. 0 means that it holds.
int key_adder::check_certification(const key_group& file_key, const std::uint8_t* userid,
                                   const group_item& sig) {
  int result = check_key_certification(m_key_file.get(), file_key.position, file_key.key_length,
                                       userid, sig.position, m_ring);
  // The signer may be a key that comes with the file.
  if (result == CERT_SIGNER_UNKNOWN) {
    result = check_key_certification(m_key_file.get(), file_key.position, file_key.key_length,
                                     userid, sig.position, m_key_name);
  }
  return result;
}

// Merges the certifications of one user ID that both keys have. A signer new to the ring's user ID
// is added, a newer certification by a known signer replaces the old one after a check, and
// otherwise the ring's own stays.
void key_adder::merge_userid_signatures(const key_group& file_key, std::size_t file_uid,
                                        const key_group& ring_key, std::size_t ring_uid,
                                        std::vector<ring_edit>& edits) {
  const std::string& text = file_key.items[file_uid].userid;
  const auto at_end = static_cast<std::uint32_t>(ring_key.userid_share_end(ring_uid));
  const std::vector<std::size_t> ring_certs = certs_of(ring_key, ring_uid);
  std::set<std::uint64_t> signers;
  for (const std::size_t c : certs_of(file_key, file_uid)) {
    const group_item& sig = file_key.items[c];
    if (!signers.insert(id_number(sig.signer)).second) {
      continue;  // a second one by the same signer: the first one speaks for it
    }
    const auto same = std::find_if(ring_certs.begin(), ring_certs.end(), [&](std::size_t r) {
      return ring_key.items[r].signer == sig.signer;
    });
    const char* name = lookup_name(sig.signer);
    if (same == ring_certs.end()) {
      if (name != nullptr) {
        msgf("New signature from %s\n", name);
        msgf("on userid \"%s\"\n", text.c_str());
      } else {
        msgf("New signature from keyID %s on userid \"%s\"\n", key_id_text(sig.signer).data(),
             text.c_str());
      }
      secure_vector<std::uint8_t> bytes;
      // The count rises only together with the edit, so a packet that could not be copied is not
      // reported as added.
      if (copy_item(sig, bytes, true)) {
        edits.push_back({at_end, 0, keep(std::move(bytes))});
        ++m_count.signatures;
      }
      continue;
    }
    // Equal times keep what the ring has: with 1000 on the ring, a certification of time 1000 is
    // passed over and one of 1001 is looked at. Adding the same file twice thus replaces nothing.
    const group_item& old = ring_key.items[*same];
    if (settings.verbose_mode) {
      std::fprintf(run.message_stream, "ring: %lx  key: %lx\n",
                   static_cast<unsigned long>(old.sig_time),
                   static_cast<unsigned long>(sig.sig_time));
    }
    // Only a newer certification by a signer that can be named is looked at.
    if (sig.sig_time <= old.sig_time || name == nullptr) {
      continue;
    }
    msgf("Verifying signature from %s\n", name);
    msgf("on userid \"%s\"\n", text.c_str());
    std::uint8_t userid[USERID_BUFFER_SIZE] = {};
    set_userid(userid, text);
    // Checked before the old certification is given up: a newer date alone must not be enough to
    // displace it.
    if (check_certification(file_key, userid, sig) != 0) {
      msgf("Verification Failed\n");
      continue;
    }
    msgf("Replacing signature from %s\n", name);
    msgf("on userid \"%s\"\n", text.c_str());
    secure_vector<std::uint8_t> bytes;
    if (copy_item(sig, bytes, true)) {
      // A replacement is two edits. With the old signature at 520, 100 bytes long, its 3-byte
      // trust packet after it and the user ID's share ending at 700, 103 bytes are dropped at 520
      // and the new packets go in at 700.
      edits.push_back({static_cast<std::uint32_t>(old.position), with_trust(ring_key, *same), {}});
      edits.push_back({at_end, 0, keep(std::move(bytes))});
      ++m_count.signatures;
    }
  }
}

// Collects the edits for one key on the ring: a compromise certificate it lacks, new or newer
// certifications of user IDs it has, and user IDs it does not have. They are put in order of
// position before they join m_edits.
void key_adder::merge_key(const key_group& file_key, const key_group& ring_key) {
  std::vector<ring_edit> edits;
  std::vector<ring_edit> new_userids;  // at the end of the key, after everything else
  // The first user ID on the ring's key, used to name the key in the revocation message; empty if
  // it has none.
  std::string ring_name_text;
  for (const group_item& item : ring_key.items) {
    if (item.tag == TAG_USER_ID) {
      ring_name_text = item.userid;
      break;
    }
  }

  // A compromise certificate the ring's key lacks.
  const std::size_t slot = file_key.after_key_trust();
  // revoked() is asked before items[slot] is read. The class is tested as well, so that no other
  // kind of signature is taken over as a revocation.
  if (file_key.revoked() && !ring_key.revoked() && file_key.items[slot].status == 0 &&
      file_key.items[slot].sig_class == SIG_KEY_COMPROMISE) {
    const group_item& cert = file_key.items[slot];
    if (check_certification(file_key, nullptr, cert) == 0) {
      msgf("Key revocation certificate from \"%s\".\n", ring_name_text.c_str());
      secure_vector<std::uint8_t> bytes;
      if (copy_item(cert, bytes, false)) {
        const group_item* trust = ring_key.key_trust();
        // Right after the key's trust packet, or after the key packet if there is none. For a key
        // at 1000 of 150 bytes with a 3-byte trust packet this gives 1153, without one 1150.
        const long at = trust != nullptr ? trust->position + trust->length
                                         : ring_key.position + ring_key.key_length;
        edits.push_back({static_cast<std::uint32_t>(at), 0, keep(std::move(bytes))});
        ++m_count.revocations;
        if (!settings.batchmode) {
          (void)display_key(m_key_file.get(), file_key.position, 0);
        }
      }
    } else {
      // A bad certificate is left out with a warning; the user IDs and signatures are still
      // merged.
      msgf("\n\aWARNING:  File '%s' contains bad revocation certificate.\n", m_key_name.c_str());
    }
  }

  for (std::size_t i = 0; i < file_key.items.size(); ++i) {
    const group_item& item = file_key.items[i];
    if (item.tag != TAG_USER_ID || item.status != 0) {
      continue;
    }
    const std::size_t there = ring_key.find_userid(item.userid);
    // An index at or past the end means that the ring's key lacks this user ID.
    if (there < ring_key.items.size()) {
      merge_userid_signatures(file_key, i, ring_key, there, edits);
      continue;
    }
    msgf("New userid: \"%s\".\n", item.userid.c_str());
    msgf("\nWill be added to the following key:\n");
    (void)display_key(m_ring_file.get(), ring_key.position, 0);
    msgf("\nAdd this userid (y/N)? ");
    std::fflush(run.message_stream);
    // In batch mode the user ID is added without asking.
    if (!(settings.batchmode || ask_yes_no('n'))) {
      continue;
    }
    secure_vector<std::uint8_t> bytes;
    // All or nothing: once one copy fails, the remaining ones are skipped and the user ID is not
    // added with only part of its certifications.
    bool copied = copy_item(item, bytes, true);
    for (const std::size_t c : certs_of(file_key, i)) {
      copied = copied && copy_item(file_key.items[c], bytes, true);
    }
    if (copied) {
      new_userids.push_back({static_cast<std::uint32_t>(ring_key.end), 0, keep(std::move(bytes))});
      ++m_count.userids;
    }
  }
  // Needed because a replacement may add a removal at 520 after an earlier insertion at 700. Being
  // stable, the sort keeps insertions at the same position in the order they were made.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const ring_edit& a, const ring_edit& b) { return a.position < b.position; });
  m_edits.insert(m_edits.end(), edits.begin(), edits.end());
  // New user IDs go last. The share of the ring's last user ID can end where the key ends, and a
  // signature inserted there after a new user ID would count as a certification of that one.
  m_edits.insert(m_edits.end(), new_userids.begin(), new_userids.end());
}

// Reads each matched key again as a full group and merges into it. The map is ordered by ring
// position, so the edits of the keys are gathered in the order the keys stand on the ring.
int key_adder::merge_keys() {
  for (const auto& [position, k] : m_merges) {
    std::fseek(m_ring_file.get(), position, SEEK_SET);
    key_group ring_key;
    if (read_key_group(m_ring_file.get(), m_ring, ring_key) != 0) {
      return -1;
    }
    if (settings.verbose_mode) {
      msgf("Merging key ID: %s\n", key_id_text(ring_key.id).data());
    }
    merge_key(m_keys[k], ring_key);
  }
  return 0;
}

// Lets the user certify the new keys, on the temporary copy and not yet on the ring itself. The
// general question comes once, at the first key that qualifies, and a no there ends the offer.
void key_adder::offer_certification(const std::string& ring) {
  bool asked = false;
  bool certified = false;
  for (const key_id& id : m_new_ids) {
    key_group g;
    // Looked up afresh for each key, since a certification made in an earlier round rewrites the
    // file and moves the positions.
    if (find_group(ring, id, g) != 0 || g.revoked() || fully_certified(g)) {
      continue;
    }
    if (!asked) {
      msgf(
          "\nOne or more of the new keys are not fully certified.\n"
          "Do you want to certify any of these keys yourself (y/N)? ");
      std::fflush(run.message_stream);
      if (!ask_yes_no('n')) {
        return;
      }
      asked = true;
    }
    {
      // The inner block closes the file before certify_key_command() rewrites it.
      file_ptr f(std::fopen(ring.c_str(), "rb"));
      if (f) {
        (void)display_key(f.get(), g.position, 0);
      }
    }
    msgf("\nDo you want to certify this key yourself (y/N)? ");
    std::fflush(run.message_stream);
    if (ask_yes_no('n')) {
      // Searching by key ID picks this very key, where a user ID could match another one.
      const std::string search = std::string("0x") + key_id_text(id).data();
      // The call stands to the left of ||, so it is made even when an earlier key has already been
      // certified.
      certified = certify_key_command(search, ring, run.my_user_id) == 0 || certified;
    }
  }
  // The new certifications can change how valid the keys are, so the trust bytes are worked out
  // once more.
  if (certified) {
    static_cast<void>(update_ring_trust(ring));
  }
}

// Turns the gathered edits into the new ring. All work is done on temporary files until
// replace_ring() at the end; an early return drops them and leaves the old ring in use.
int key_adder::finish() {
  std::vector<ring_edit> edits;
  // The new keys go in front of the old ones, in the order of the key file.
  if (!m_new_keys.empty()) {
    edits.push_back({0, 0, m_new_keys});
  }
  edits.insert(edits.end(), m_edits.begin(), m_edits.end());
  m_ring_file.reset();
  temp_file copy = write_ring_copy(m_ring, edits, m_secret, true);
  if (!copy) {
    return -1;
  }

  std::vector<ring_edit> left_out;
  // The check reports what must not stay as edits for the copy, not for the old ring, so they are
  // applied in a second pass over the copy.
  const int checked = check_added_ring(copy.name(), left_out);
  if (checked != 0) {
    if (settings.verbose_mode) {
      std::fprintf(run.message_stream, "addto_keyring: dokeycheck returned %d\n", checked);
    }
    return -1;
  }
  if (!left_out.empty()) {
    temp_file cleaned = write_ring_copy(copy.name(), left_out, m_secret);
    if (!cleaned) {
      return -1;
    }
    // From here on the cleaned file is the copy, and the steps below work on it.
    copy = std::move(cleaned);
  }
  msgf("\nKeyfile contains:\n");
  if (m_count.keys != 0) {
    msgf("%4d new key(s)\n", static_cast<int>(m_count.keys));
  }
  if (m_count.signatures != 0) {
    msgf("%4d new signatures(s)\n", static_cast<int>(m_count.signatures));
  }
  if (m_count.userids != 0) {
    msgf("%4d new user ID(s)\n", static_cast<int>(m_count.userids));
  }
  if (m_count.revocations != 0) {
    msgf("%4d new revocation(s)\n", static_cast<int>(m_count.revocations));
  }

  // A secret ring has no trust packets to maintain. A negative result skips the offer to certify
  // but does not stop the ring from being replaced. The offer needs someone to answer, so it is
  // left out in batch mode and with opt_pipe.
  if (!m_secret) {
    const int maintained = update_ring_trust(copy.name(), m_new_ids);
    if (maintained != 0 && settings.verbose_mode) {
      std::fprintf(run.message_stream, "addto_keyring: maint_update returned %d\n", maintained);
    }
    if (maintained >= 0 && !run.opt_pipe && !settings.batchmode) {
      offer_certification(copy.name());
    }
  }
  if (replace_ring(copy, m_ring, m_keep_backup) != 0) {
    return -1;
  }
  m_replaced = true;
  return 0;
}

// Runs the whole addition. Returns 0 also when the file brings nothing new, in which case the ring
// is not rewritten; replaced() tells the two apart.
int key_adder::add() {
  m_key_file.reset(std::fopen(m_key_name.c_str(), "rb"));
  if (!m_key_file) {
    msgf("\n\aCan't open key file '%s'\n", m_key_name.c_str());
    return -1;
  }
  std::uint8_t first = 0;
  if (std::fread(&first, 1, 1, m_key_file.get()) != 1 || !is_key_packet_tag(first)) {
    return -1;
  }
  // The first byte was read only to see the kind of file; the groups must be read from the start.
  std::rewind(m_key_file.get());
  if (first == TAG_SECRET_KEY) {
    m_buffers.attach(m_key_file.get(), nullptr);
  }
  // The order counts: kinds_fit() needs a non-empty m_keys and sets m_secret, which index_ring()
  // uses.
  if (read_key_file() != 0 || m_keys.empty() || !kinds_fit() || index_ring() != 0) {
    return -1;
  }
  // Signers are named from the ring first, then from the key file.
  lookup_add_ring(m_ring);
  lookup_add_ring(m_key_name);
  lookup_open();
  msgf("\nLooking for new keys...\n");
  // merge_keys() works on the matches that take_new_keys() finds. The result is kept instead of
  // returned at once, so that the lookup table is closed after a failure too.
  const int merged = take_new_keys() == 0 && merge_keys() == 0 ? 0 : -1;
  // The maintenance below keeps its own table.
  lookup_close();
  if (merged != 0) {
    return -1;
  }
  if (!m_count.any()) {
    msgf("No new keys or signatures in keyfile.\n");
    return 0;
  }
  return finish();
}

}  // namespace

int addto_keyring(const std::string& key_file, const std::string& ring, bool keep_backup) {
  key_adder adder(key_file, ring, keep_backup);
  return adder.add();
}

// Accepts a binary key file, which is added in one go, or text with armored blocks, which are
// decoded and added one after another. A block that fails ends the run with -1, but rings already
// replaced for earlier blocks stay replaced.
int add_key_file_command(const std::string& key_file, const std::string& ring) {
  // A ring named by the caller wins. Otherwise the first byte decides: a secret key goes to the
  // secret ring, anything else to the public one. Each block is judged by itself, so one text can
  // feed both rings.
  const auto ring_for = [&](const std::string& name) {
    if (!ring.empty()) {
      return ring;
    }
    std::uint8_t tag = 0;
    return read_file_head(name.c_str(), &tag, 1) == 1 && tag == TAG_SECRET_KEY ? settings.secring
                                                                               : settings.pubring;
  };
  std::uint8_t tag = 0;
  if (read_file_head(key_file.c_str(), &tag, 1) == 1 && is_key_packet_tag(tag)) {
    return addto_keyring(key_file, ring_for(key_file));
  }

  // Text with armored key blocks. A ring replaced by an earlier block keeps the ".bak"
  // that the first replacement made.
  std::set<std::string> replaced;
  // Each block is looked for from the byte where the last one ended.
  armor_resume next;
  bool added = false;
  while (is_armor_file(key_file.c_str(), next)) {
    // A block may hold a secret key, so its decoded bytes go to a private temporary file that is
    // marked for wiping.
    temp_file block = tempfile(TF_WIPE | TF_USE_TMP | TF_PRIVATE);
    if (!block) {
      return -1;
    }
    const dearmor_result decoded = de_armor_file(key_file.c_str(), block.name().c_str(), next);
    if (decoded.status != 0) {
      return -1;
    }
    if (decoded.line_number <= next.line) {
      break;  // no progress: nothing more to find
    }
    next = decoded.next();
    if (read_file_head(block.name().c_str(), &tag, 1) != 1 || !is_key_packet_tag(tag)) {
      continue;  // another kind of armored message
    }
    const std::string target = ring_for(block.name());
    // For two blocks that both change the same ring, the first passes false and the second true.
    // If the first brought nothing new, the ring was not replaced and the second still passes
    // false.
    key_adder adder(block.name(), target, replaced.count(target) != 0);
    if (adder.add() != 0) {
      return -1;
    }
    // Set for a key block even if all its keys were known, so the message below appears only when
    // no block held keys.
    added = true;
    if (adder.replaced()) {
      replaced.insert(target);
    }
  }
  if (!added) {
    msgf("\nNo keys found in '%s'.\n", key_file.c_str());
    return -1;
  }
  return 0;
}

}  // namespace qex
