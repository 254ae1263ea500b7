#pragma once

// The instruction-set model the evidence engine induces: for every byte value
// whether it opens an instruction, how long the instruction is, its
// control-flow class and operand field, each claim with the counts it rests
// on; and for every sample its load address, entry points and code regions.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum class FlowClass { kNone, kReturn, kCall, kJump, kBranch };
enum class OperandKind { kNone, kImmediate, kAbsolute, kRelative };

struct OpcodeEvidence {
  bool in_set = false;
  bool is_prefix = false;
  int32_t length = 1;                      // 1..4; for a prefix its most common total length
  std::array<uint8_t, 256> prefix_lengths{};  // for a prefix: total length per second byte
  FlowClass flow = FlowClass::kNone;
  OperandKind operand = OperandKind::kNone;
  int32_t operand_offset = 0;  // first operand byte of the field inside the instruction
  int32_t operand_bytes = 0;   // 1 or 2
  bool big_endian = false;     // byte order of a two-byte field

  // Evidence.
  int64_t occurrences = 0;       // instruction starts in the code map
  double hit_rate = 0.0;         // share of in-range operand targets that land on instruction starts
  double chance_rate = 0.0;      // the share expected by chance for the same targets
  double z_score = 0.0;          // (hits - expected) / standard deviation
  double barrier_share = 0.0;    // share of occurrences whose successor is reached only as a target
  double likelihood_gain = 0.0;  // bits the chosen length saves over the best other length
  double confidence = 0.0;       // 0..1
  std::string evidence_class;    // "confident", "probable" or "guessed"
};

// A run of payload offsets [begin, end) decoded as code.
struct CodeRegion {
  uint32_t begin = 0;
  uint32_t end = 0;
};

// Where a sample sits: its ROM is the payload preceded by mapped_header bytes
// of a header the ROM itself holds (0 for most containers); windows and banks
// are the ROM's, offsets the payload's.
struct SampleEvidence {
  uint32_t load_address = 0;  // address of payload offset 0
  uint32_t mapped_header = 0;
  bool banked = false;  // each bank_size chunk of the ROM has its own window
  uint32_t bank_size = 0;
  std::vector<uint32_t> bank_addresses;  // window address per chunk when banked
  bool mirrored = false;                 // the ROM also answers at its address + its size
  double base_confidence = 0.0;
  std::vector<uint32_t> entry_points;  // payload offsets
  std::vector<CodeRegion> code;        // sorted, disjoint
  uint64_t code_bytes = 0;
};

struct EvidenceModel {
  std::array<OpcodeEvidence, 256> opcodes{};
  std::vector<SampleEvidence> samples;
  bool big_endian = false;
  std::vector<std::string> undecided;  // claims the evidence did not settle, one line each
};
