// The scrambled line encoding of the dump files, writer and reader.
//
// Every line is written as a keyed length prefix and a permuted, keyed body.
// The permutation bank (A) and the key-stream bank (B) are seeded once per
// dump file and carried from line to line, so a file decodes only from its
// start, line by line. The words behave as signed 32-bit integers that wrap;
// they are held unsigned so the wrap is well defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/client_id.h"
#include "base/status.h"

// --- The encoding on an explicit state: writers carry one along a run,
// readers that follow more than one candidate state through a file keep
// several. ---

struct scram_state {
  uint32_t a[13];  // permutation bank
  uint32_t b[13];  // key-stream bank
};

// Seeds both banks from the fixed seed words and the client identifier's
// words (each ANDed with mask).
void scram_seed(scram_state* st, const ClientId& client, int mask);
// One key-stream step: returns the key byte and advances bank B.
uint8_t scram_key_byte(scram_state* st);
// XORs l bytes with the key stream, last byte first.
void scram_key_block(scram_state* st, unsigned char* p, size_t l);
// Permutes the first len bytes of p in place (direction 0 scrambles, 1
// unscrambles). Any other direction fails ("illegal") and changes nothing.
qx::Status scram_permute(scram_state* st, char* p, size_t len, int direction);
// Folds bank A into bank B.
void scram_transfer(scram_state* st);
// The length prefix of l before keying: 7-bit groups, most significant
// first, every byte but the last with its high bit set. Returns the number
// of bytes (0 for l == 0, at most 5).
size_t scram_length_groups(uint32_t l, unsigned char out[5]);

// Encodes one line of len bytes (len >= 1). The text s is left permuted and
// keyed; out receives prefix and body and needs len + 5 bytes. Returns the
// number of bytes placed in out.
size_t scram_encode_line(scram_state* st, char* s, size_t len, unsigned char* out);

// Encodes a run of lines exactly as scram_encode_line does, one line
// behind: the key stream of each line is made inside the permutation of the
// line after it. The two chains share no state, so a core works on both at
// once, where one line at a time leaves it waiting on each in turn.
class ScramRunEncoder {
 public:
  explicit ScramRunEncoder(const scram_state& seeded) : st_(seeded) {}
  // Takes the next line (len >= 1) and places the encoding of the line taken
  // before it in out, which needs that line's length + 5 bytes. Returns the
  // number of bytes placed (0 for the first line of the run).
  size_t push(const char* s, size_t len, unsigned char* out);
  // The encoding of the last line taken, if one is still waiting; the
  // state is then where scram_encode_line would have left it.
  size_t finish(unsigned char* out);
  const scram_state& state() const { return st_; }

 private:
  scram_state st_;
  std::vector<char> waiting_, next_;  // the waiting line, permuted; the next
  size_t waiting_len_ = 0;
  bool has_waiting_ = false;
  uint32_t a_after_[13] = {};  // bank A right after the waiting line's permutation
};

enum class ScramDecode {
  ok,
  end_in_prefix,  // the data ends inside the length prefix (or is empty)
  bad_length,     // length 0 or above max_len
  end_in_body,    // the body runs past the end of the data
};
// Decodes the keyed length prefix of the line at data[0..avail). On ok
// *line_len is the body's length, *prefix_len the prefix's bytes, the body
// lies whole within the data after the prefix, and the key stream has
// advanced past the prefix. The other results are scram_decode_line's, and
// leave the state as it was.
ScramDecode scram_decode_prefix(scram_state* st, const unsigned char* data, size_t avail,
                                size_t max_len, size_t* line_len, size_t* prefix_len);
// Decodes one line from data[0..avail). On ok the line's bytes are in out
// (room for max_len bytes; no NUL is added), *line_len is its length and
// *consumed the bytes taken; the state has advanced. On every other result
// the state is left exactly as it was. *line_len is the length read from the
// prefix whenever the prefix was complete.
ScramDecode scram_decode_line(scram_state* st, const unsigned char* data, size_t avail,
                              size_t max_len, char* out, size_t* line_len, size_t* consumed);

// Decodes the bodies of up to kScramLanes lines of independent states at
// once, each exactly as scram_decode_line does after its length prefix:
// body[i] (len[i] >= 1 bytes, keyed and permuted) is decoded in place and
// st[i] advanced. A line's key stream and permutation are serial chains of
// its own, and one line at a time leaves a core waiting on each step; lines
// of different files share nothing, so their steps go together:
//  - scalar: the lines' steps in turn on the integer units;
//  - avx2: one line in each 32-bit lane of two 8-lane vectors (16 lines),
//    the banks in memory, read by gathers and written lane by lane.
// Both give exactly the serial bytes and states. Lines the lanes do not
// take (above 1024 bytes, or off the text path after keying) are decoded
// alone as the serial decoder does.
inline constexpr size_t kScramLanes = 16;
enum class ScramLanePath { scalar, avx2 };
// Whether this CPU runs the path, and the best one it runs.
bool scram_lane_path_runs(ScramLanePath path);
ScramLanePath scram_lane_path_best();
const char* scram_lane_path_name(ScramLanePath path);

class ScramBodyLanes {
 public:
  // A path this CPU does not run falls back to scalar.
  explicit ScramBodyLanes(ScramLanePath path = scram_lane_path_best());
  ScramLanePath path() const { return path_; }
  void decode(scram_state* const st[], char* const body[], const size_t len[], size_t n);

 private:
  void decode_scalar(scram_state* const st[], char* const body[], const size_t len[], size_t n);
  void decode_avx2(scram_state* const st[], char* const body[], const size_t len[], size_t n);
  ScramLanePath path_;
  std::vector<uint32_t> d_;      // positions, 1024 per lane
  std::vector<uint8_t> keys_;    // key bytes, [step][lane]
  std::vector<uint32_t> rem_;    // both remainders of each round, [round][lane]
};
