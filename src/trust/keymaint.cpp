/*
 * Works out how far each key and user ID on a public key ring can be believed, and stores the
 * result in the ring's trust bytes. One maintenance object makes three passes: the first loads the
 * ring into tables of keys, user IDs and signatures that refer to each other by index, the second
 * follows certifications outward from the user's own keys, and the third reads the ring again in
 * the same order and compares or writes the bytes. Each pass needs the tables the one before it
 * left. maint_update first runs the passes as a check, then on a temporary copy that replaces the
 * ring if the user agrees, while update_ring_trust changes the ring directly.
 */
#include "trust/keymaint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/keyboard.h"
#include "env/pager.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/certcheck.h"
#include "keys/packet.h"
#include "keys/userhash.h"
#include "trust/ringwalk.h"
#include "trust/trust_bytes.h"
#include "trust/trustlist.h"

namespace qex {

namespace {

// Stands for "no record yet" where an index into the tables is expected. Records refer to each
// other by index because the vectors may move their elements while pass 1 is adding to them.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// Characters read for the owner-trust answer (only the first counts).
constexpr int TRUST_ANSWER_MAX = 15;
// The owner trust a revoked key is given.
constexpr std::uint8_t REVOKED_KEY_TRUST = OWNER_UNTRUSTED;

// Packs the ID with its first byte highest, to serve as a hash key: bytes 01 02 give 0x0102. More
// than eight bytes would push the first ones out of the 64 bits.
std::uint64_t id_number(const key_id& id) {
  std::uint64_t v = 0;
  for (std::uint8_t b : id) {
    v = v << 8 | b;
  }
  return v;
}

// A record is made for a key on the ring and also for a signer known only from a signature. The
// latter keeps in_ring false, trust 0 and no user IDs, and has no place in m_ring_order.
struct key_record {
  key_id id{};
  std::uint8_t trust = 0;
  int depth = 0;  // 0: not reached (axiomatic keys are traced at 0 too)
  bool in_ring = false;
  // Limits the owner-trust question to one for each key in a run, however often trace comes back
  // to the key.
  bool asked = false;
  std::vector<std::size_t> userids;
  std::vector<std::size_t> made;  // the certifications this key made
};

struct userid_record {
  std::size_t key = NONE;
  std::vector<std::size_t> sigs;
  std::uint8_t trust = 0;
  std::string text;  // kept in verbose maintenance only
};

// One certification: userid is the user ID vouched for, from is the key that signed. Pass 1 fills
// trust with the SIG_CHECKED bit alone; trace adds the signer's owner trust when it reaches the
// signer.
struct sig_record {
  std::size_t userid = NONE;
  std::size_t from = NONE;
  std::uint8_t trust = 0;
};

// One packet of a ring, header and body, as bytes.
bool read_raw_packet(std::FILE* f, long position, std::vector<std::uint8_t>& out) {
  std::fseek(f, position, SEEK_SET);
  const int c = std::fgetc(f);
  if (c == EOF) {
    return false;
  }
  std::uint32_t length = 0;
  // The length is checked before the buffer is sized by it, so that a damaged header cannot ask
  // for a huge allocation.
  if (read_packet_length(static_cast<std::uint8_t>(c), f, length) != LENGTH_OK ||
      length > MAX_RING_PACKET) {
    return false;
  }
  // The position after the header gives the header's size: a packet at 100 whose body starts at
  // 103 and is 50 long takes 53 bytes. Reading restarts at the header, so a comparison covers it
  // as well.
  out.assign(static_cast<std::size_t>(std::ftell(f) - position) + length, 0);
  std::fseek(f, position, SEEK_SET);
  return std::fread(out.data(), 1, out.size(), f) == out.size();
}

void print_tampering() {
  msgf("This is a serious condition, indicating possible keyring tampering.\n");
}

// A ring other than the public one, opened and indexed by key ID.
struct indexed_ring {
  std::string name;
  file_ptr file;
  key_index index;
  bool open(const std::string& ring_name) {
    name = ring_name;
    file.reset(std::fopen(ring_name.c_str(), "rb"));
    if (!file) {
      return false;
    }
    (void)index.build(ring_name);
    return true;
  }
};

// Puts the updated copy in the ring's place (same mode), leaving its ".bak" alone.
// false when it cannot be renamed there (another file system).
bool replace_keeping_backup(const std::string& copy, const std::string& ring) {
  // On false the copy still has its own name, and maint_update goes on to save_with_backup with
  // it.
  if (is_temp_file(ring)) {
    // A ring that is itself a temporary copy of this run: the registry follows the file.
    return rename_temp_over(copy, ring) == 0;
  }
  // rename given a symbolic link would replace the link itself, so the resolved name is used.
  const std::string target = link_target(ring);
  struct stat ring_stat {};
  // The mode has to be read before the rename; afterwards the name leads to the copy and its mode.
  const bool had_mode = ::stat(target.c_str(), &ring_stat) == 0;
  if (std::rename(copy.c_str(), target.c_str()) != 0) {
    return false;
  }
  if (had_mode) {
    (void)::chmod(target.c_str(), ring_stat.st_mode & 07777);
  }
  forget_temp(copy);  // the file is the ring now
  return true;
}

// Serves for a single run: the tables, the questions asked and the counters are never reset.
class maintenance {
 public:
  maintenance(std::string ring, const trust_pass_options& options)
      : m_ring(std::move(ring)), m_options(options) {}

  trust_pass_result run_passes();

 private:
  void compute_weights();
  int pass1();
  void pass2();
  int pass3();
  void trace(std::size_t key, int depth);
  int compute_validity(std::size_t userid);
  void ask_about(std::size_t key);
  int check_secret_counterpart(std::FILE* pub, const ring_item& key, const unit* n, const unit* e);
  std::size_t key_for(const key_id& id);
  bool is_new_key(const key_id& id) const;
  std::string name_of(std::size_t key);
  [[nodiscard]] bool verbose_maint() const { return m_options.verbose; }
  [[nodiscard]] bool check_mode() const { return m_options.mode == maint_mode::CHECK; }

  std::string m_ring;
  // Held by reference, so the options must outlive the object; run_trust_passes keeps both within
  // one call.
  const trust_pass_options& m_options;
  indexed_ring m_secret;
  indexed_ring m_backup;
  bool m_have_secret = false;
  bool m_have_backup = false;

  // Grows in pass 1 only. Its order is that of first mention, so a signer may come before its own
  // key packet is met.
  std::vector<key_record> m_keys;
  // The keys on the ring in file order, which pass 3 needs to pair each key packet with its
  // record.
  std::vector<std::size_t> m_ring_order;
  std::unordered_map<std::uint64_t, std::size_t> m_by_id;
  std::vector<userid_record> m_userids;
  std::vector<sig_record> m_sigs;

  // Computed in 64 bits: the products of the settings cannot wrap.
  std::array<std::uint64_t, 8> m_trust_weight{};
  std::uint64_t m_complete_threshold = 0;
  std::uint64_t m_marginal_threshold = 0;
  int m_max_cert_depth = 0;
  // Questions left unasked in check, pipe or batch mode; maint_update uses the number to warn the
  // user before the update asks them.
  int m_skipped_questions = 0;
};

std::size_t maintenance::key_for(const key_id& id) {
  // The size before the insertion is the index the new record will get: with three keys known, a
  // new ID maps to 3 and is pushed there. The push may move m_keys, so no reference into it may be
  // held across a call.
  const auto [it, added] = m_by_id.emplace(id_number(id), m_keys.size());
  if (added) {
    key_record k;
    k.id = id;
    m_keys.push_back(std::move(k));
  }
  return it->second;
}

bool maintenance::is_new_key(const key_id& id) const {
  return std::find(m_options.new_keys.begin(), m_options.new_keys.end(), id) !=
         m_options.new_keys.end();
}

// Relies on the ring having been added to the name lookup, which run_passes does before pass 1 and
// ends after pass 3.
std::string maintenance::name_of(std::size_t key) {
  const char* name = lookup_name(m_keys[key].id);
  return name != nullptr ? std::string(name) : std::string(key_id_text(m_keys[key].id).data());
}

// Turns the two settings into whole-number weights so that enough marginal or enough complete
// certifications reach the same threshold. With 3 marginals or 2 completes needed, a marginal
// weighs 2, a complete 3 and the threshold is 6: three marginals or two completes make 6.
void maintenance::compute_weights() {
  std::uint64_t m = static_cast<std::uint64_t>(std::max(settings.marginals_needed, 0));
  const std::uint64_t c = static_cast<std::uint64_t>(std::max(settings.completes_needed, 0));
  m_trust_weight.fill(0);
  if (m != 0) {
    // Fewer marginal than complete certifications needed makes no sense: a complete
    // one would weigh less than a marginal one.
    m = std::max(m, c);
    m_trust_weight[OWNER_MARGINAL] = c;
    m_trust_weight[OWNER_COMPLETE] = m;
    // One ultimately trusted signature weighs as much as the whole threshold, so it suffices
    // alone.
    m_trust_weight[OWNER_ULTIMATE] = c * m;
    m_complete_threshold = c * m;
    m_marginal_threshold = c * m / 2;
  } else {
    // Zero marginals needed means that marginal signatures do not count at all: their weight stays
    // 0, and only complete and ultimate ones add up.
    m_trust_weight[OWNER_COMPLETE] = 1;
    m_trust_weight[OWNER_ULTIMATE] = c;
    m_complete_threshold = c;
    m_marginal_threshold = c / 2;
  }
}

// 0 accepted as ultimately trusted; 1 not on the secret ring; -1 not accepted; -2 the
// two halves differ; -3 the secret ring cannot be read.
int maintenance::check_secret_counterpart(std::FILE* pub, const ring_item& key, const unit* n,
                                          const unit* e) {
  if (!m_have_secret) {
    return -1;
  }
  const long secret_at = m_secret.index.find(key.id);
  if (secret_at < 0) {
    return 1;
  }
  // The public key's first user ID, for the messages.
  auto first_userid = [&]() {
    // The walker of pass 1 reads from this same stream, so its position is saved here and put back
    // before returning.
    const long saved = std::ftell(pub);
    std::fseek(pub, key.position, SEEK_SET);
    std::uint8_t uid[USERID_BUFFER_SIZE] = {};
    std::string text;
    for (bool first = true;; first = false) {
      std::uint8_t tag = 0;
      const int rc =
          read_ring_packet(pub, nullptr, &tag, nullptr, nullptr, uid, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      // The first packet read is the key itself and must not end the search; the next key packet
      // does, which leaves the text empty for a key without user IDs.
      if (rc < 0 || (!first && is_key_packet_tag(tag))) {
        break;
      }
      if (tag == TAG_USER_ID) {
        text = userid_text(uid);
        break;
      }
    }
    std::fseek(pub, saved, SEEK_SET);
    return text;
  };

  big_integer sn{};
  big_integer se{};
  precision_guard::set_for_caller(max_units);
  std::fseek(m_secret.file.get(), secret_at, SEEK_SET);
  std::uint8_t tag = 0;
  if (read_ring_packet(m_secret.file.get(), nullptr, &tag, nullptr, nullptr, nullptr, sn.data(),
                       se.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != 0) {
    msgf("\n\aCannot read from secret keyring.\n");
    return -3;
  }
  precision_guard::set_for_caller(max_units);
  // The comparison runs over the full length of the arrays, not just the significant units, so n
  // and e must point to at least that many.
  if (!std::equal(sn.begin(), sn.end(), n) || !std::equal(se.begin(), se.end(), e)) {
    msgf(
        "\n\aWARNING: Public key for user ID: \"%s\"\n"
        "does not match the corresponding key in the secret keyring.\n",
        first_userid().c_str());
    print_tampering();
    return -2;
  }
  // Pass 1 calls this for keys already marked axiomatic and for those in new_keys, so a key
  // without the mark is a new one. It becomes axiomatic only if the user says so, and in batch
  // mode it is not accepted.
  if ((key.trust & TRUST_AXIOMATIC) == 0) {
    if (settings.batchmode) {
      return -1;
    }
    msgf("\nKey for user ID \"%s\"\nalso appears in the secret key ring.", first_userid().c_str());
    msgf("\nUse this key as an ultimately-trusted introducer (y/N)? ");
    if (!ask_yes_no('n')) {
      return -1;
    }
  }
  if (m_have_backup) {
    const long backup_at = m_backup.index.find(key.id);
    // A key missing from the backup ring is reported but still accepted; one that differs there is
    // refused below.
    if (backup_at < 0) {
      msgf("Public key for: \"%s\"\nis not present in the backup keyring '%s'.\n",
           first_userid().c_str(), m_backup.name.c_str());
    } else {
      std::vector<std::uint8_t> mine;
      std::vector<std::uint8_t> kept;
      // A packet that cannot be read from either ring counts as a mismatch.
      const bool same = read_raw_packet(m_secret.file.get(), secret_at, mine) &&
                        read_raw_packet(m_backup.file.get(), backup_at, kept) && mine == kept;
      wipe(mine.data(), mine.size());
      wipe(kept.data(), kept.size());
      if (!same) {
        msgf(
            "\n\aWARNING: Secret key for: \"%s\"\ndoes not match the key in the backup "
            "keyring '%s'.\n",
            first_userid().c_str(), m_backup.name.c_str());
        print_tampering();
        return -2;
      }
    }
  }
  return 0;
}

// Loads the ring into the tables and settles which keys are axiomatic, the starting points of pass
// 2. Returns 0, or a negative status that keeps the other passes from running.
int maintenance::pass1() {
  file_ptr f(std::fopen(m_ring.c_str(), "rb"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", m_ring.c_str());
    return -1;
  }
  ring_walker walker(f.get(), m_ring);
  ring_item item;
  std::size_t key = NONE;
  bool accepted = false;  // the current key was just accepted as axiomatic
  bool shown = false;     // its marker was printed
  int userids_shown = 0;
  int axiomatic = 0;
  for (;;) {
    const int rc = walker.next(item);
    if (rc == 0) {
      break;
    }
    if (rc < 0) {
      return rc;
    }
    switch (item.kind) {
      case ring_item_kind::KEY: {
        if (shown && userids_shown == 0) {
          std::fputc('\n', run.message_stream);
        }
        key = key_for(item.id);
        // The record may exist already because the key signed something earlier in the ring, so
        // in_ring and not mere existence shows a duplicate. Pass 3 could not pair two packets with
        // one record.
        if (m_keys[key].in_ring) {
          msgf("Keyring contains duplicate key: %s\n", key_id_text(item.id).data());
          return -1;
        }
        m_keys[key].in_ring = true;
        m_ring_order.push_back(key);
        std::uint8_t trust = item.trust;
        accepted = false;
        shown = false;
        userids_shown = 0;
        // The axiomatic bit in the ring is not enough by itself: the key must also match its half
        // on the secret ring, or it is lowered below.
        if ((trust & TRUST_AXIOMATIC) != 0 || is_new_key(item.id)) {
          if (check_secret_counterpart(f.get(), item, walker.n(), walker.e()) == 0) {
            trust |= TRUST_AXIOMATIC | OWNER_ULTIMATE;
            accepted = true;
            ++axiomatic;
          } else {
            trust = static_cast<std::uint8_t>(trust & ~TRUST_AXIOMATIC);
            // Without the secret half the key no longer starts chains, but it keeps complete trust
            // as an introducer instead of losing its say.
            if ((trust & OWNER_TRUST_MASK) == OWNER_ULTIMATE) {
              trust = static_cast<std::uint8_t>((trust & ~OWNER_TRUST_MASK) | OWNER_COMPLETE);
            }
          }
          if (verbose_maint()) {
            std::fprintf(run.message_stream, "%c %s", accepted ? '*' : '.',
                         key_id_text(item.id).data());
            shown = true;
          }
        }
        m_keys[key].trust = trust;
        m_keys[key].depth = 0;
        break;
      }
      case ring_item_kind::USERID: {
        userid_record u;
        u.key = key;
        // The old validity is dropped, since it is worked out anew from the signatures; the other
        // bits are kept.
        u.trust = static_cast<std::uint8_t>(item.trust & ~VALIDITY_MASK);
        if (accepted) {
          u.trust |= VALIDITY_COMPLETE;
        }
        if (verbose_maint()) {
          u.text = userid_text(item.userid);
        }
        if (shown) {
          std::fprintf(run.message_stream, "%s  %s\n", userids_shown > 0 ? "        " : "",
                       userid_text(item.userid).c_str());
          ++userids_shown;
        }
        m_keys[key].userids.push_back(m_userids.size());
        m_userids.push_back(std::move(u));
        break;
      }
      case ring_item_kind::SIGNATURE: {
        sig_record s;
        s.userid = m_keys[key].userids.back();
        s.from = key_for(item.id);
        // Only the record that the signature was checked is taken over. The trust it carries must
        // come from this run's trace and not from an earlier one.
        s.trust = static_cast<std::uint8_t>(item.trust & SIG_CHECKED);
        const std::size_t index = m_sigs.size();
        m_sigs.push_back(s);
        m_keys[s.from].made.push_back(index);
        m_userids[s.userid].sigs.push_back(index);
        break;
      }
      case ring_item_kind::COMPROMISE:
        // Revoked by its owner: untrusted, and no longer one of the user's own.
        m_keys[key].trust = REVOKED_KEY_TRUST;
        accepted = false;
        break;
    }
  }
  if (shown && userids_shown == 0) {
    std::fputc('\n', run.message_stream);
  }
  if (verbose_maint() && axiomatic == 0) {
    msgf("No ultimately-trusted keys.\n");
  }
  return 0;
}

// Adds the weights of the user ID's signatures, stores the validity and returns it. With
// thresholds 3 and 6, a sum of 0 is unknown, 2 untrusted, 4 marginal and 6 complete. The sum
// reflects what trace has set so far, so a later call may give more.
int maintenance::compute_validity(std::size_t userid) {
  userid_record& u = m_userids[userid];
  int validity = VALIDITY_COMPLETE;
  if ((m_keys[u.key].trust & TRUST_AXIOMATIC) == 0) {
    std::uint64_t sum = 0;
    for (std::size_t s : u.sigs) {
      sum += m_trust_weight[m_sigs[s].trust & SIG_TRUST_MASK];
    }
    if (sum == 0) {
      validity = VALIDITY_UNKNOWN;
    } else if (sum < m_marginal_threshold) {
      validity = VALIDITY_UNTRUSTED;
    } else if (sum < m_complete_threshold) {
      validity = VALIDITY_MARGINAL;
    }
  }
  u.trust = static_cast<std::uint8_t>((u.trust & ~VALIDITY_MASK) | validity);
  return validity;
}

void maintenance::ask_about(std::size_t key) {
  if (m_keys[key].asked) {
    return;
  }
  m_keys[key].asked = true;
  int value = OWNER_UNDEFINED;
  // The key stays undefined when nobody can be asked, and only the count records that a question
  // is due.
  if (check_mode() || run.opt_pipe || settings.batchmode) {
    ++m_skipped_questions;
  } else {
    value = ask_owner_trust(name_of(key).c_str(), m_keys[key].trust);
  }
  m_keys[key].trust = static_cast<std::uint8_t>((m_keys[key].trust & ~OWNER_TRUST_MASK) |
                                                (value & OWNER_TRUST_MASK));
}

// Passes the key's owner trust on to the signatures it made, then goes on to each key that thereby
// becomes completely valid. A key is traced again only at a smaller depth than before: one reached
// at 3 is redone at 2, but not at 3 or 4. This is what ends the recursion when keys certify each
// other.
void maintenance::trace(std::size_t key, int depth) {
  assert(depth <= m_max_cert_depth && "depth <= max_cert_depth");
  if (m_keys[key].depth != 0 && depth >= m_keys[key].depth) {
    return;
  }
  m_keys[key].depth = depth;
  // The owner's trust matters only once the key is known to be theirs, so the question waits for a
  // completely valid user ID.
  if ((m_keys[key].trust & OWNER_TRUST_MASK) == OWNER_UNDEFINED) {
    for (std::size_t u : m_keys[key].userids) {
      if (compute_validity(u) == VALIDITY_COMPLETE) {
        ask_about(key);
        break;
      }
    }
  }
  // Read after the question, so that the answer counts for the signatures below.
  const int owner_trust = m_keys[key].trust & OWNER_TRUST_MASK;
  for (std::size_t s : m_keys[key].made) {
    // These references stay good through the recursion because no records are added after pass 1.
    sig_record& sig = m_sigs[s];
    const userid_record& certified = m_userids[sig.userid];
    if ((sig.trust & SIG_CHECKED) != 0) {
      sig.trust = static_cast<std::uint8_t>((sig.trust & ~SIG_TRUST_MASK) | owner_trust | ON_CHAIN);
      if (verbose_maint()) {
        std::fprintf(run.message_stream, "%*s  > %s\n", 2 * depth, "", certified.text.c_str());
      }
    } else {
      // A signature not marked as checked counts as untrusted whoever made it, and is taken off
      // the chain.
      sig.trust =
          static_cast<std::uint8_t>((sig.trust & ~(SIG_TRUST_MASK | ON_CHAIN)) | OWNER_UNTRUSTED);
      if (verbose_maint()) {
        std::fprintf(run.message_stream, "%*s  X %s\n", 2 * depth, "", certified.text.c_str());
      }
    }
    if (m_trust_weight[sig.trust & SIG_TRUST_MASK] == 0) {
      continue;
    }
    const std::size_t target = certified.key;
    const key_record& t = m_keys[target];
    // Axiomatic keys get their own trace from pass 2, and a key already reached as closely would
    // gain nothing.
    if ((t.trust & TRUST_AXIOMATIC) != 0 || (t.depth != 0 && depth + 1 >= t.depth)) {
      continue;
    }
    // The user ID's certifications by the depth of their signers: the target is reached
    // at one more than the least depth at which they add up to complete validity.
    std::vector<std::uint64_t> bins(static_cast<std::size_t>(m_max_cert_depth), 0);
    for (std::size_t other : certified.sigs) {
      const int signer_depth = m_keys[m_sigs[other].from].depth;
      // Signers at the greatest depth are left out, since what they certify would lie beyond the
      // limit. With a limit of 0 nothing past the axiomatic keys is reached.
      if (signer_depth < m_max_cert_depth) {
        bins[static_cast<std::size_t>(signer_depth)] +=
            m_trust_weight[m_sigs[other].trust & SIG_TRUST_MASK];
      }
    }
    std::uint64_t sum = 0;
    for (int level = 0; level < m_max_cert_depth; ++level) {
      sum += bins[static_cast<std::size_t>(level)];
      // For a threshold of 6 and signatures weighing 3 from depths 1 and 3, the sum is 3 at levels
      // 1 and 2 and 6 at level 3, so the target is traced at 4. The level is below the limit,
      // which keeps the assertion in trace true.
      if (sum >= m_complete_threshold) {
        trace(target, level + 1);
        break;
      }
    }
  }
}

void maintenance::pass2() {
  for (std::size_t key : m_ring_order) {
    if ((m_keys[key].trust & TRUST_AXIOMATIC) == 0) {
      continue;
    }
    if (verbose_maint()) {
      const std::vector<std::size_t>& uids = m_keys[key].userids;
      const std::string name = uids.empty() ? std::string(key_id_text(m_keys[key].id).data())
                                            : m_userids[uids.front()].text;
      std::fprintf(run.message_stream, "* %s\n", name.c_str());
    }
    if ((m_keys[key].trust & OWNER_TRUST_MASK) == OWNER_UNDEFINED) {
      ask_about(key);
    }
    trace(key, 0);
  }
}

// Returns the number of trust bytes that differ from the tables, or a negative status. The ring
// must yield the same keys, user IDs and signatures as in pass 1; any difference ends the pass
// before a byte is written.
int maintenance::pass3() {
  file_ptr f(std::fopen(m_ring.c_str(), check_mode() ? "rb" : "r+b"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", m_ring.c_str());
    return -1;
  }
  ring_walker walker(f.get(), m_ring);
  ring_item item;
  // File position and new value of each byte to change, held back until the ring has been read to
  // its end.
  std::vector<std::pair<long, std::uint8_t>> writes;
  int count = 0;
  std::size_t next_key = 0;
  std::size_t key = NONE;
  std::size_t next_userid = 0;
  std::size_t userid = NONE;
  std::size_t next_sig = 0;
  auto internal_error = [] {
    msgf("maint_final: internal error\n");
    return -1;
  };
  auto userid_done = [&] { return userid == NONE || next_sig == m_userids[userid].sigs.size(); };
  auto key_done = [&] {
    return key == NONE || (next_userid == m_keys[key].userids.size() && userid_done());
  };
  // Compares and replaces only the bits under the mask. For now 0xA3, wanted 0x06 and mask 0x07
  // the bits differ, and 0xA6 is queued: the high bits stay as the ring has them.
  auto compare = [&](std::uint8_t now, std::uint8_t wanted, std::uint8_t mask) {
    if (((now ^ wanted) & mask) != 0) {
      ++count;
      writes.emplace_back(item.trust_position + 2,
                          static_cast<std::uint8_t>((now & ~mask) | (wanted & mask)));
    }
  };
  for (;;) {
    const int rc = walker.next(item);
    if (rc == 0) {
      break;
    }
    if (rc < 0) {
      return rc;
    }
    switch (item.kind) {
      case ring_item_kind::KEY:
        // The previous key must have had all its user IDs and signatures matched before the next
        // one may begin.
        if (!key_done() || next_key >= m_ring_order.size() ||
            m_keys[m_ring_order[next_key]].id != item.id) {
          return internal_error();
        }
        key = m_ring_order[next_key++];
        next_userid = 0;
        userid = NONE;
        compare(item.trust, m_keys[key].trust, KEY_TRUST_MAINT_MASK);
        break;
      case ring_item_kind::USERID:
        if (key == NONE || !userid_done() || next_userid >= m_keys[key].userids.size()) {
          return internal_error();
        }
        userid = m_keys[key].userids[next_userid++];
        next_sig = 0;
        (void)compute_validity(userid);
        // Validity is computed again just before this, because trace does it only for keys of
        // undefined owner trust, and perhaps before all signers had been reached.
        compare(item.trust, m_userids[userid].trust, USERID_TRUST_MAINT_MASK);
        break;
      case ring_item_kind::SIGNATURE: {
        if (userid == NONE || next_sig >= m_userids[userid].sigs.size()) {
          return internal_error();
        }
        const sig_record& sig = m_sigs[m_userids[userid].sigs[next_sig++]];
        if (m_keys[sig.from].id != item.id) {
          return internal_error();
        }
        compare(item.trust, sig.trust, SIG_TRUST_MAINT_MASK);
        break;
      }
      // Nothing to compare: pass 1 already put the revocation into the key's trust, which was
      // checked at the key packet.
      case ring_item_kind::COMPROMISE:
        break;
    }
  }
  // Catches a ring that ends sooner than it did in pass 1.
  if (!key_done() || next_key != m_ring_order.size()) {
    return internal_error();
  }
  if (check_mode() || writes.empty()) {
    return count;
  }
  // Only now that the whole ring matched is anything written: each changed trust byte
  // in its place, straight to the file (the stream holds nothing unwritten).
  const int fd = fileno(f.get());
  for (const auto& [position, byte] : writes) {
    // A failure leaves the bytes before it changed. maint_update is not harmed by that, as it
    // works on a copy and removes it.
    if (::pwrite(fd, &byte, 1, position) != 1) {
      msgf("\nFile write error.\n");
      return -1;
    }
  }
  return count;
}

// Opens the secret and backup rings for pass 1, registers the ring for name lookups, then runs the
// passes until one fails. The status is that of the last pass run: negative, or the number of
// changed bytes.
trust_pass_result maintenance::run_passes() {
  trust_pass_result result;
  m_max_cert_depth = std::clamp(settings.cert_depth, 0, MAX_CERT_DEPTH);
  m_have_secret = m_secret.open(settings.secring);
  if (!m_have_secret && m_options.report_missing_secret_ring) {
    msgf("\nCan't open secret key ring file '%s'\n", settings.secring.c_str());
  }
  if (m_options.with_backup_ring && !settings.bakring.empty()) {
    m_have_backup = m_backup.open(settings.bakring);
    if (!m_have_backup) {
      msgf("\nCan't open backup key ring file '%s'\n", settings.bakring.c_str());
    }
  }
  lookup_add_ring(m_ring);
  compute_weights();

  if (verbose_maint() || settings.verbose_mode) {
    msgf("\nPass 1: Looking for the \"ultimately-trusted\" keys...\n");
  }
  int status = pass1();
  // Only pass 1 compares keys with these rings, so they are closed before any owner-trust
  // questions are put.
  m_secret.file.reset();
  m_backup.file.reset();
  if (status >= 0) {
    if (verbose_maint()) {
      msgf("\nPass 2: Tracing signature chains...\n");
    }
    pass2();
    if (settings.verbose_mode) {
      msgf("\nPass 3: %s keyring...\n", check_mode() ? "Checking with" : "Updating");
    }
    status = pass3();
  }
  lookup_close();
  if (status < 0 && settings.verbose_mode) {
    std::fprintf(run.message_stream, "maintenance pass: error exit = %d\n", status);
  }
  result.status = status;
  result.skipped_questions = m_skipped_questions;
  return result;
}

}  // namespace

trust_pass_result run_trust_passes(const std::string& ring, const trust_pass_options& options) {
  maintenance m(ring, options);
  return m.run_passes();
}

int ask_owner_trust(const std::string& name, std::uint8_t trust) {
  if (run.opt_pipe || settings.batchmode) {
    return OWNER_UNDEFINED;
  }
  msgf(
      "\nMake a determination in your own mind whether this key actually\n"
      "belongs to the person whom you think it belongs to, based on available\n"
      "evidence.  If you think it does, then based on your estimate of\n"
      "that person's integrity and competence in key management, answer\n"
      "the following question:\n");
  msgf(
      "\nWould you trust \"%s\"\nto act as an introducer and certify other people's public "
      "keys to you?\n(1=I don't know. 2=No. 3=Usually. 4=Yes, always.) ? ",
      name.c_str());
  std::fflush(run.message_stream);
  // Starts as zeros, so an empty answer takes the default case.
  char answer[TRUST_ANSWER_MAX + 1] = {};
  (void)read_keyboard_line(answer, TRUST_ANSWER_MAX, true);
  switch (answer[0]) {
    case '1':
      return OWNER_UNKNOWN;
    case '2':
      return OWNER_UNTRUSTED;
    case '3':
      return OWNER_MARGINAL;
    case '4':
      return OWNER_COMPLETE;
    default:
      // Any other answer, an empty line included, keeps the trust the key had.
      return trust & OWNER_TRUST_MASK;
  }
}

// Returns 0 when the ring needs no change, a negative status on failure, and otherwise the number
// of bytes found to differ, even if the user declines and the ring stays as it was.
int maint_update(const std::string& ring, int flags) {
  const bool list_only = (flags & MAINT_LIST_ONLY) != 0;
  bool paged = run.opt_display_only && begin_paged_output() == 0;
  // What was collected is shown before a question, which must not go into the diversion.
  auto show_collected = [&] {
    if (paged) {
      (void)end_paged_output();
      paged = false;
    }
  };
  // Every return goes through here, so that paged output is ended on each way out.
  auto done = [&](int status) {
    show_collected();
    return status;
  };

  trust_pass_options check;
  check.mode = maint_mode::CHECK;
  check.verbose = (flags & MAINT_VERBOSE) != 0;
  check.with_backup_ring = true;
  const trust_pass_result checked = run_trust_passes(ring, check);
  if (checked.status == 0) {
    (void)list_trust(ring);
    return done(0);
  }
  if (checked.status < 0) {
    return done(checked.status);
  }
  if (checked.skipped_questions > 0) {
    if (list_only) {
      (void)list_trust(ring);
    }
    msgf("\n%d \"trust parameter(s)\" need to be changed.\n", checked.skipped_questions);
    if (list_only) {
      return done(checked.status);
    }
    show_collected();
    msgf("Continue with '%s' (Y/n)? ", ring.c_str());
    if (!ask_yes_no('y')) {
      return done(checked.status);
    }
  }

  // The name is released from its holder, so each path below must rename the copy away or remove
  // it.
  const std::string copy = tempfile(0).release();
  if (copy.empty()) {
    return done(-1);
  }
  if (copy_file_by_name(ring, copy) != 0) {
    rmtemp(copy);
    return done(-1);
  }
  trust_pass_options update;
  update.mode = maint_mode::UPDATE;
  update.report_missing_secret_ring = false;  // said once, by the check
  // The passes run again on the copy, this time asking the questions the check skipped; the ring
  // itself is untouched until the user agrees.
  const int changed = run_trust_passes(copy, update).status;
  if (changed < 0) {
    rmtemp(copy);
    return done(changed);
  }
  (void)list_trust(copy);
  msgf("\n%d \"trust parameter(s)\" changed.\n", changed);
  if (changed > 0 && !list_only) {
    show_collected();
    msgf("Update public keyring '%s' (Y/n)? ", ring.c_str());
    if (ask_yes_no('y')) {
      // When the rename fails, control falls through to save_with_backup.
      if ((flags & MAINT_KEEP_BACKUP) != 0 && replace_keeping_backup(copy, ring)) {
        return done(changed);
      }
      if (save_with_backup(copy, ring) != 0) {
        msgf("\n\aCan't update key ring file '%s'\n", ring.c_str());
        rmtemp(copy);
        return done(-1);
      }
      return done(changed);
    }
  }
  // Reached when nothing changed, when only a listing was wanted or when the user said no; the
  // copy is of no more use.
  rmtemp(copy);
  return done(changed);
}

// Works in place, with no copy and no request to confirm the result. Keys in new_keys that are
// also on the secret ring may be offered to the user as axiomatic.
int update_ring_trust(const std::string& ring, const std::vector<key_id>& new_keys) {
  trust_pass_options update;
  update.mode = maint_mode::UPDATE;
  update.new_keys = new_keys;
  return run_trust_passes(ring, update).status;
}

}  // namespace qex
