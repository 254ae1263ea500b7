#pragma once

// The shared records of one analysis run: the context every phase reads and
// writes, the loaded samples, the opcode table and the runner's options.
// Records are created zero-filled; texts live in fixed character fields and are
// cut by bounded formatting, exactly as the reports show them.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

constexpr int32_t kSampleCapacity = 16384;
constexpr int32_t kOpcodeCapacity = 65536;
constexpr int32_t kMaxFunctions = 256;
constexpr int32_t kMaxAddrModes = 32;
constexpr int32_t kMaxRegisters = 64;
constexpr int32_t kMaxSpecialRegisters = 8;
constexpr int32_t kMaxEntryPoints = 16;
constexpr int32_t kNavCapacity = 256;
// Position scans repeat over at most the first 50 samples; later ones get only byte_counts.
constexpr int32_t kIndexedSamples = 50;

// Writes printf-style text into a fixed character field, cut to fit.
template <size_t N>
inline void SetText(char (&field)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));
template <size_t N>
inline void SetText(char (&field)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(field, N, format, args);
  va_end(args);
}

// Operand type codes of OperandField::type.
enum OperandType : int32_t {
  kOperandRegister = 0,
  kOperandImmediate = 1,
  kOperandAddress = 2,
  kOperandRegisterIndirect = 3,
  kOperandIndexed = 4,
  kOperandRelative = 5,
  kOperandUnresolved = 6,
};

// Codes of OpcodeInfo::category.
enum InstrCategory : int32_t {
  kCatDataProcessing = 0,
  kCatLoadStore = 1,
  kCatControl = 2,
  kCatJump = 3,
  kCatCall = 4,
  kCatBranch = 5,
  kCatMemory = 6,
  kCatIo = 7,
  kCatStack = 8,
  kCatReturn = 9,
  kCatUnclassified = 10,
};

// Display name of a category code; codes outside 0..9 read "Unclassified".
const char* CategoryName(int32_t category);

struct OperandField {
  int32_t type = 0;
  int32_t bit_offset = 0;
  int32_t bit_width = 0;
  double confidence = 0.0;
  char name[32] = {};
};

struct OpcodeInfo {
  uint8_t opcode_bytes[4] = {};
  int32_t opcode_byte_count = 0;
  int32_t length = 0;
  int32_t operand_count = 0;
  OperandField operands[4] = {};
  int32_t category = 0;
  char mnemonic[16] = {};
  double confidence = 0.0;
  int32_t occurrences = 0;
};

struct RomSample {
  char path[512] = {};
  std::vector<uint8_t> data;
  uint64_t file_size = 0;
  uint64_t payload_size = 0;
  int32_t payload_offset = 0;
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

struct ResourceRecord {
  char type_name[64] = {};
  int32_t res_type = 0;
  uint32_t offset = 0;
  int32_t size = 0;
  double confidence = 0.0;
  int32_t sample_index = 0;
  char desc[128] = {};
};

struct NavRegion {
  int32_t start = 0;
  int32_t end = 0;
  int32_t kind = 0;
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

  // The opcode table: kOpcodeCapacity slots, used slots below opcode_count;
  // readers skip empty slots.
  std::vector<std::unique_ptr<OpcodeInfo>> opcodes;
  int32_t opcode_count = 0;
  OpcodeInfo* opcode_by_byte[256] = {};  // not owning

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
  int32_t iter_prev_opcode_count = 0;
  int32_t iter_stable_count = 0;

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

struct TimingRecorder;

struct PipelineRunner {
  std::optional<std::string> input_dir;
  std::optional<std::string> output_dir;
  std::optional<std::string> model_path;
  std::optional<std::string> rom_path;
  int32_t cpu_threads = 8;
  int32_t max_iterations = 100;
  bool fast_mode = false;
  bool quick_mode = false;
  bool verbose = false;

  InductionContext* context = nullptr;
  TimingRecorder* timing = nullptr;
  std::string run_dir;
  int64_t start_clock = 0;  // milliseconds of the steady clock
  int64_t phase_clock = 0;
  int32_t stable_rounds = 0;
  int32_t prev_opcode_count = 0;
};
