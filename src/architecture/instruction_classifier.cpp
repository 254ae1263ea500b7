/*
 * Fills in missing instruction categories from operand types and gives each opcode table entry a
 * mnemonic. ClassifyInstructions settles the categories first, because NameMnemonics uses them
 * both to pick the base name and to compare signatures. Entries with one signature whose first
 * opcode bytes run through consecutive low nibbles are taken as one instruction over a range of
 * registers, which raises their confidence and adds the range to the name. All results are written
 * into the entries of the shared context.
 */
#include "architecture/instruction_classifier.h"

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kMaxSignatureGroups = 64;
// A signature shared by at least kMinGroupSize entries whose opcodes cover at
// least kMinNibbles low nibbles, kMinNibbleRun of them consecutive, names a
// register range; its entries gain kRangeConfidenceBonus. The range is printed
// when its category, length and operand count cover kMinNibbles low nibbles.
constexpr int32_t kMinGroupSize = 3;
constexpr int32_t kMinNibbles = 4;
constexpr int32_t kMinNibbleRun = 4;
constexpr double kRangeConfidenceBonus = 0.15;

// The clamp keeps loops over the operands within indices 0 to 3 whatever count an entry carries.
int32_t UsedOperands(const OpcodeInfo& info) { return std::clamp(info.operand_count, 0, 4); }

// Category, length, operand count and each used operand's type and width.
bool SameSignature(const OpcodeInfo& a, const OpcodeInfo& b) {
  // Equal operand counts are settled here, so the loop bound taken from a holds for b as well.
  if (a.category != b.category || a.length != b.length || a.operand_count != b.operand_count) return false;
  for (int32_t k = 0; k < UsedOperands(a); ++k) {
    if (a.operands[k].type != b.operands[k].type || a.operands[k].bit_width != b.operands[k].bit_width) return false;
  }
  return true;
}

bool HasOperandType(const OpcodeInfo& info, int32_t type) {
  for (int32_t k = 0; k < UsedOperands(info); ++k) {
    if (info.operands[k].type == type) return true;
  }
  return false;
}

// Operand count decides first: none gives control, and a single operand gives a jump if it is an
// address or relative, otherwise a load/store. With two or more, a register together with an
// address or register-indirect operand means memory, in whatever order they stand.
int32_t CategoryFromOperands(const OpcodeInfo& info) {
  if (info.operand_count <= 0) return kCatControl;
  if (info.operand_count == 1) {
    const int32_t type = info.operands[0].type;
    return (type == kOperandAddress || type == kOperandRelative) ? kCatJump : kCatLoadStore;
  }
  const bool addresses_memory = HasOperandType(info, kOperandAddress) || HasOperandType(info, kOperandRegisterIndirect);
  return (addresses_memory && HasOperandType(info, kOperandRegister)) ? kCatMemory : kCatDataProcessing;
}

struct SignatureGroup {
  const OpcodeInfo* first;  // the entry that opened the group carries the signature
  int32_t count;
};

}  // namespace

// The order of t0 and t1 gives the direction of a transfer: register then address is LD, address
// then register is ST, and the remaining pairs become MOV.
const char* BaseMnemonic(int32_t category, int32_t operand_count, int32_t t0, int32_t t1) {
  switch (category) {
    case kCatDataProcessing:
    case kCatMemory:
      if (operand_count >= 2 && t0 == kOperandRegister && t1 == kOperandAddress) return "LD";
      if (t0 == kOperandAddress && t1 == kOperandRegister) return "ST";
      return "MOV";
    case kCatLoadStore:
      return (operand_count >= 1 && t0 == kOperandRegister) ? "MOV" : "LD";
    case kCatControl: return "NOP";
    case kCatJump: return "JMP";
    case kCatCall: return "CALL";
    case kCatBranch: return "Jcc";
    case kCatIo: return "IO";
    case kCatStack: return "STK";
    case kCatReturn: return "RET";
    default: return "unk";
  }
}

// Works in two passes, since group sizes must be final before they are tested. The second pass
// changes only mnemonic and confidence, which are not part of a signature, so the groups stay
// valid while entries are renamed.
void NameMnemonics(InductionContext& context) {
  const int32_t size = context.opcodes.size();

  std::vector<SignatureGroup> groups;
  for (int32_t i = 0; i < size; ++i) {
    const OpcodeInfo* info = &context.opcodes[i];
    if (!info) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const SignatureGroup& g) { return SameSignature(*g.first, *info); });
    if (group != groups.end()) {
      ++group->count;
    } else if (groups.size() < kMaxSignatureGroups) {
      groups.push_back({info, 1});
    }
  }

  for (int32_t i = 0; i < size; ++i) {
    OpcodeInfo* info = &context.opcodes[i];
    if (!info) continue;
    const char* base = BaseMnemonic(info->category, info->operand_count, info->operands[0].type, info->operands[1].type);
    SetText(info->mnemonic, "%s", base);

    const bool in_group = std::any_of(groups.begin(), groups.end(), [&](const SignatureGroup& g) {
      return g.count >= kMinGroupSize && SameSignature(*g.first, *info);
    });
    if (!in_group) continue;

    bool nibble_set[16] = {};
    int32_t nibbles = 0;
    for (int32_t j = 0; j < size; ++j) {
      const OpcodeInfo* other = &context.opcodes[j];
      if (!other || !SameSignature(*other, *info)) continue;
      // Opcodes 0x41 and 0x51 share low nibble 1 and count once.
      bool& seen = nibble_set[other->opcode_bytes[0] & 15];
      if (!seen) ++nibbles;
      seen = true;
    }
    if (nibbles < kMinNibbles) continue;
    int32_t longest = 0;
    int32_t run = 0;
    for (int32_t n = 0; n < 16; ++n) {
      run = nibble_set[n] ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // Nibbles 0, 1, 3 and 4 are four values but their longest run is 2, so the entry keeps its
    // base name. The run does not wrap from 15 to 0.
    if (longest < kMinNibbleRun) continue;

    // The bonus adds to the stored value, so calling again raises it again, up to 1.0.
    info->confidence = std::min(1.0, info->confidence + kRangeConfidenceBonus);
    // The printed range spans every entry of the same category, length and
    // operand count, whatever its operand types.
    bool range_set[16] = {};
    int32_t range_count = 0;
    for (int32_t j = 0; j < size; ++j) {
      const OpcodeInfo* other = &context.opcodes[j];
      if (!other || other->category != info->category || other->length != info->length ||
          other->operand_count != info->operand_count) {
        continue;
      }
      bool& seen = range_set[other->opcode_bytes[0] & 15];
      if (!seen) ++range_count;
      seen = true;
    }
    if (range_count < kMinNibbles) continue;
    const int32_t low = static_cast<int32_t>(std::find(range_set, range_set + 16, true) - range_set);
    // With nibbles 2, 3, 4, 5 and 9 set, low is 2 and the reverse search stops after 6 steps, so
    // high is 15 - 6 = 9. LD then becomes LD_R2-R9, and the gap does not show.
    const int32_t high = 15 - static_cast<int32_t>(std::find(std::rbegin(range_set), std::rend(range_set), true) - std::rbegin(range_set));
    SetText(info->mnemonic, "%s_R%d-R%d", base, low, high);
  }
}

bool ClassifyInstructions(InductionContext& context) {
  if (context.opcodes.size() <= 0) return false;
  const int32_t size = context.opcodes.size();
  for (int32_t i = 0; i < size; ++i) {
    OpcodeInfo* info = &context.opcodes[i];
    // Categories already assigned are kept.
    if (info && info->category == kCatUnclassified) info->category = CategoryFromOperands(*info);
  }
  NameMnemonics(context);
  return true;
}
