#include "architecture/register_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The register count is the smallest power of two from kMinRegisters to
// kMaxRegisterCount that a register field can encode, else kDefaultRegisters;
// at most kMaxRegisterWidths distinct register-field widths are considered.
constexpr int64_t kMinRegisters = 4;
constexpr int64_t kMaxRegisterCount = 32;
constexpr int32_t kDefaultRegisters = 8;
constexpr size_t kMaxRegisterWidths = 8;
// Payload sizes of the first kWidthSamples samples suggest the address width:
// one of kLargeImage bytes or more means 32 bits, of kMidImage bytes or more 16.
constexpr int32_t kWidthSamples = 20;
constexpr uint64_t kLargeImage = 65536;
constexpr uint64_t kMidImage = 4096;

// The operand fields that count for an entry: the first operand_count (at most 4).
int32_t UsedOperands(const OpcodeInfo& info) { return std::clamp(info.operand_count, 0, 4); }

// Smallest register count from kMinRegisters to kMaxRegisterCount that one of
// the register-field widths can encode; kDefaultRegisters when none can.
int32_t RegisterCount(const std::vector<int32_t>& widths) {
  int32_t best = 0;
  for (int32_t w : widths) {
    const int64_t encodable = (w >= 0 && w < 31) ? (int64_t{1} << w) : 0;
    if (encodable >= kMinRegisters && encodable <= kMaxRegisterCount && (best == 0 || encodable < best))
      best = static_cast<int32_t>(encodable);
  }
  return best == 0 ? kDefaultRegisters : best;
}

// Address width in bits suggested by the payload sizes of the first
// kWidthSamples samples.
int32_t AddressWidth(const InductionContext& context) {
  int32_t width = 8;
  const int32_t limit = std::min(context.sample_count, kWidthSamples);
  for (int32_t i = 0; i < limit; ++i) {
    const RomSample* sample = context.samples[i].get();
    if (!sample) continue;
    if (sample->payload_size >= kLargeImage) return 32;
    if (sample->payload_size >= kMidImage) width = 16;
  }
  return width;
}

}  // namespace

bool InferRegisterFile(InductionContext& context) {
  std::vector<int32_t> register_widths;  // distinct, at most kMaxRegisterWidths, in order of first sight
  int32_t widest_value = 0;              // widest immediate or address field
  bool has_stack_use = false;
  bool has_branches = false;

  const int32_t count = std::min<int32_t>(context.opcodes.size(), static_cast<int32_t>(context.opcodes.size()));
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* info = &context.opcodes[i];
    if (!info) continue;
    for (int32_t k = 0; k < UsedOperands(*info); ++k) {
      const OperandField& field = info->operands[k];
      if (field.type == kOperandRegister && register_widths.size() < kMaxRegisterWidths &&
          std::find(register_widths.begin(), register_widths.end(), field.bit_width) == register_widths.end()) {
        register_widths.push_back(field.bit_width);
      }
      if (field.type == kOperandImmediate || field.type == kOperandAddress) {
        widest_value = std::max(widest_value, field.bit_width);
      }
    }
    if (info->category == kCatStack || info->category == kCatCall || info->category == kCatReturn) has_stack_use = true;
    if (info->category == kCatBranch) has_branches = true;
  }

  context.reg_count = RegisterCount(register_widths);

  const int32_t m = std::max(widest_value, 8);
  if (m >= 32) {
    context.reg_width = 32;
  } else if (m >= 16) {
    context.reg_width = 16;
  } else {
    context.reg_width = AddressWidth(context) >= 16 ? 16 : 8;
  }

  std::fill(std::begin(context.reg_names), std::end(context.reg_names), RegisterRecord{});
  const int32_t named = std::min(context.reg_count, kMaxRegisters);
  for (int32_t r = 0; r < named; ++r) SetText(context.reg_names[r].name, "R%d", r);

  std::memset(context.special_reg_names, 0, sizeof(context.special_reg_names));
  context.special_reg_count = 0;
  SetText(context.special_reg_names[context.special_reg_count++], "PC");
  if (has_stack_use) SetText(context.special_reg_names[context.special_reg_count++], "SP");
  if (has_branches) SetText(context.special_reg_names[context.special_reg_count++], "FLAGS");
  return true;
}
