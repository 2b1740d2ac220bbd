#pragma once
// Signature checking: reads a signature packet, finds what it signs (a literal packet
// after it, other packets after it, or a separate text file), reports the outcome in
// words and writes the signed data on so that the remaining layers can be unwrapped.

#include <cstdint>
#include <cstdio>
#include <string>

#include "message/stage_files.h"

namespace qex {

// What the caller of check_signaturefile asks for, and what the check tells it besides
// the result.
struct signature_check_info {
  // Given by the caller.
  // The file a separate signature applies to, as the user named it; empty for none. When
  // it does not exist, the signature's own name without its extension is tried, then the
  // user is asked (not in batch mode).
  std::string text_name;
  // The data was converted from another character set and may be checked again without
  // the conversion: a bad signature is then not reported; the check gives -1 with
  // retry_wanted set instead.
  bool retry_if_bad = false;
  // With save_signature, the file the signature packet goes to; empty: the output's name
  // with ".sig" in place of its extension.
  std::string signature_file;

  // Filled in by the check.
  std::string stored_name;    // file name found in the literal packet, or empty
  bool separate = false;      // the signature stood alone: no output was produced
  bool retry_wanted = false;  // a bad signature under retry_if_bad
  // Set before anything is written to the output: what goes there are further packets
  // (the result will be 1, unless the check fails), not the literal data.
  bool packets_follow = false;
};

// Checks the signature at in's position; in_name names the input in messages and leads
// to a separate signature's text. 0: the literal data (or nothing, for a separate
// signature) was written to out; 1: out holds further packets; -1: the input could not
// be processed, after messages. A bad or unverifiable signature is reported and does not
// change the result (except under info->retry_if_bad). With save_signature the signature
// packet is also written to info->signature_file, or to out_name with ".sig" (out_name
// may be null when neither is needed). info may be null.
[[nodiscard]] int check_signaturefile(std::FILE* in, std::FILE* out, const char* in_name,
                                      const char* out_name, bool save_signature,
                                      signature_check_info* info);
// check_signaturefile from the file infile into the file outfile (see
// message/stage_files.h), which is created only when there is data to write.
[[nodiscard]] int check_signaturefile(const std::string& infile, const std::string& outfile,
                                      bool save_signature, signature_check_info* info);
// The stream form between the streams of a chain; a ".sig" file goes beside the output's
// name.
[[nodiscard]] int check_signaturefile(const stage_streams& s, bool save_signature,
                                      signature_check_info* info);

// "yyyy/mm/dd hh:mm GMT" for a time in seconds since 1970 (10 blanks for the date of 0).
[[nodiscard]] std::string date_time_text(std::uint32_t t);

}  // namespace qex
