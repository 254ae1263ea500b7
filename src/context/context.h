#pragma once

// The shared records of one analysis run: the context every phase reads and
// writes, the loaded samples and the opcode table.
// Records are created zero-filled; texts live in fixed character fields and are
// cut by bounded formatting, exactly as the reports show them.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "context/evaluation.h"
#include "context/evidence_model.h"
#include "context/opcode_info.h"
#include "context/opcode_table.h"
#include "context/text_field.h"

constexpr int32_t kSampleCapacity = 16384;
constexpr int32_t kMaxFunctions = 256;
constexpr int32_t kMaxAddrModes = 32;
constexpr int32_t kMaxRegisters = 64;
constexpr int32_t kMaxSpecialRegisters = 8;
constexpr int32_t kMaxEntryPoints = 16;
constexpr int32_t kNavCapacity = 256;
// Position scans repeat over at most the first 50 samples; later ones get only byte_counts.
constexpr int32_t kIndexedSamples = 50;

struct RomSample {
  char path[512] = {};
  std::vector<uint8_t> data;
  uint64_t file_size = 0;
  uint64_t payload_size = 0;
  int32_t payload_offset = 0;
  // Bytes before the payload that are part of the ROM the processor sees (a
  // header at a fixed place inside the ROM, as the Game Boy's); 0 when the
  // header is the container's own and the payload alone is mapped (iNES).
  int32_t mapped_header = 0;
  // Address at which the container says execution starts (the Game Boy
  // starts every cartridge at 0x100, inside its header), or -1.
  int32_t header_entry = -1;
  uint32_t entry_points[kMaxEntryPoints] = {};
  int32_t entry_count = 0;
  char format_name[32] = {};
  std::vector<double> window_entropy;
  uint32_t window_count = 0;
  std::vector<uint8_t> block_map;
  int32_t block_count = 0;

  // Positions (payload offsets, ascending) of every byte value in the payload.
  // Samples never change after loading, so scans for "every position holding
  // byte b" walk these lists instead of the whole payload.
  // Filled only for the first kIndexedSamples samples (see positions_indexed);
  // read it through ForEachBytePosition.
  std::vector<uint32_t> byte_positions[256];

  const uint8_t* payload() const { return data.data() + payload_offset; }

  // How often each byte value occurs in the payload; filled for every sample.
  uint64_t byte_counts[256] = {};
  // Whether byte_positions holds this sample's positions.
  bool positions_indexed = false;
};

// Fills byte_counts from the sample's payload.
void CountPayloadBytes(RomSample& sample);

// Fills byte_counts and byte_positions from the sample's payload.
void BuildBytePositionIndex(RomSample& sample);

// Calls f(pos) for every payload offset holding byte b, in ascending order,
// from the index when the sample has one and from the payload otherwise. f may
// return bool: false stops the walk. Returns false when f stopped it.
template <class F>
bool ForEachBytePosition(const RomSample& sample, uint8_t b, F&& f) {
  const auto visit = [&f](uint32_t pos) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, uint32_t>>) {
      f(pos);
      return true;
    } else {
      return static_cast<bool>(f(pos));
    }
  };
  if (sample.positions_indexed) {
    for (uint32_t pos : sample.byte_positions[b])
      if (!visit(pos)) return false;
    return true;
  }
  const uint8_t* begin = sample.payload();
  const uint8_t* end = begin + sample.payload_size;
  for (const uint8_t* q = begin; q < end; ++q) {
    q = static_cast<const uint8_t*>(std::memchr(q, b, static_cast<size_t>(end - q)));
    if (q == nullptr) break;
    if (!visit(static_cast<uint32_t>(q - begin))) return false;
  }
  return true;
}

struct RegisterRecord {
  char name[16] = {};
};

// Codes of ResourceRecord::res_type.
enum ResourceType : int32_t {
#define OSTRIX_RESOURCE_TYPE(code, enumerator, name) enumerator = code,
#include "context/resource_types.def"
#undef OSTRIX_RESOURCE_TYPE
};

struct ResourceTypeName {
  int32_t code;
  const char* name;
};

// Every resource type in code order.
std::span<const ResourceTypeName> ResourceTypes();

struct ResourceRecord {
  char type_name[64] = {};
  int32_t res_type = 0;  // a ResourceType
  uint32_t offset = 0;
  int32_t size = 0;
  double confidence = 0.0;
  int32_t sample_index = 0;
  char desc[128] = {};
};

// Codes of NavRegion::kind.
enum RegionKind : int32_t {
#define OSTRIX_REGION_KIND(code, enumerator, color, legend, short_name) enumerator = code,
#include "context/region_kinds.def"
#undef OSTRIX_REGION_KIND
};

struct RegionKindSpelling {
  int32_t code;
  const char* color;
  const char* legend;
  const char* short_name;
};

// Every region kind in code order.
std::span<const RegionKindSpelling> RegionKinds();

// The spellings of a region kind; codes outside the table read as kRegionCode.
const RegionKindSpelling& SpellingOfRegionKind(int32_t kind);

struct NavRegion {
  int32_t start = 0;
  int32_t end = 0;
  int32_t kind = 0;  // a RegionKind
};

// How many observations in a row saw the same opcode count; the iterative
// induction stops on a long enough run.
struct StabilityCounter {
  int32_t last_count = 0;
  int32_t stable_rounds = 0;

  void Reset(int32_t count) {
    last_count = count;
    stable_rounds = 0;
  }
  // Records one observation; true when the count is the one seen last.
  bool Observe(int32_t count) {
    const bool same = count == last_count;
    stable_rounds = same ? stable_rounds + 1 : 0;
    last_count = count;
    return same;
  }
};

struct InductionContext {
  std::vector<std::unique_ptr<RomSample>> samples;  // sample_count entries, loading order
  int32_t sample_count = 0;
  int32_t sample_capacity = kSampleCapacity;

  double byte_freq[256] = {};
  double pair_prob[2][256][256] = {};
  double global_entropy = 0.0;

  int32_t min_instr_len = 1;
  int32_t max_instr_len = 8;
  int32_t instr_alignment = 1;
  bool is_fixed_length = false;

  int32_t reg_count = 0;
  int32_t reg_width = 0;
  RegisterRecord reg_names[kMaxRegisters] = {};
  int32_t special_reg_count = 0;
  char special_reg_names[kMaxSpecialRegisters][16] = {};

  OpcodeTable opcodes;

  int32_t addr_mode_count = 0;
  char addr_mode_names[kMaxAddrModes][64] = {};
  char addr_mode_syntax[kMaxAddrModes][64] = {};

  double overall_confidence = 0.0;
  int32_t converged_iterations = 0;
  double flow_continuity = 0.0;
  double rule_consistency = 0.0;
  int32_t total_instructions_traced = 0;
  int32_t total_breaks = 0;
  int32_t total_conflicts = 0;
  int32_t max_trace_depth = 0;
  StabilityCounter iteration_stability;  // the refinement rounds' own completion test

  // CfgScores: the total and its nine components.
  double cfg_score = 0.0;
  double cfg_structure = 0.0;
  double cfg_loop = 0.0;
  double cfg_call = 0.0;
  double cfg_data = 0.0;
  double cfg_xvote = 0.0;
  double cfg_branch = 0.0;
  double cfg_dom = 0.0;
  double cfg_fanout = 0.0;
  double cfg_unrec = 0.0;

  // Data-reference counts of the CFG data sub-score.
  int32_t data_ref_strings = 0;
  int32_t data_ref_apu = 0;
  int32_t data_ref_pattern = 0;
  int32_t data_ref_total = 0;

  std::vector<ResourceRecord> resources;  // resource_count used entries
  int32_t resource_count = 0;
  int32_t resource_capacity = 0;
  std::vector<NavRegion> nav_regions;  // nav_region_count used entries
  int32_t nav_region_count = 0;
  int32_t nav_capacity = 0;

  // The model the evidence engine induced, in the evidence mode.
  std::optional<EvidenceModel> evidence;
  // The scorecard against a truth table, when the run was given one.
  std::optional<Scorecard> evaluation;
  // Whether the evidence-mode disassembly covers every sample, one file each,
  // besides the first sample's in output.asm.
  bool list_every_sample = false;

  int32_t main_func_addr = -1;
  int32_t function_count = 0;
  uint32_t func_start[kMaxFunctions] = {};
  uint32_t func_end[kMaxFunctions] = {};
  char func_name[kMaxFunctions][32] = {};
};

// A new, empty context as the entry point creates it: the empty sample table
// with its capacity, all opcode-table slots empty, instruction lengths 1 to 8
// with alignment 1.
std::unique_ptr<InductionContext> CreateInductionContext();
