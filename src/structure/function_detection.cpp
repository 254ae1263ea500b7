#include "structure/function_detection.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/opcode_scan.h"
#include "support/sample_scan.h"

namespace {

constexpr int32_t kAddressSpace = 65536;
// At most kMaxCandidates addresses whose evidence reaches kCandidateScore
// become function candidates.
constexpr int32_t kMaxCandidates = 8192;
constexpr int32_t kCandidateScore = 50;

// Evidence for an entry: a call target weighs kCallEvidence, an absolute jump
// target kJumpEvidence, an entry shape kShapeEvidence.
constexpr int32_t kCallEvidence = 10;
constexpr int32_t kJumpEvidence = 5;
constexpr int32_t kShapeEvidence = 3;
// An entry shape lies within the first kShapeWindow bytes: a stack operation,
// or kShapeRegisterImmediates register-and-immediate operations.
constexpr int64_t kShapeWindow = 32;
constexpr int32_t kShapeRegisterImmediates = 3;

// A function ends after its first return at least kMinBodyBeforeReturn bytes in.
constexpr int64_t kMinBodyBeforeReturn = 24;

// The vector table fills the last kVectorTableSize bytes of the first sample;
// the reset vector is kResetFromEnd bytes from its end, or at kTopResetVector
// when the sample reaches kTopVectorTableEnd bytes or more.
constexpr int64_t kVectorTableSize = 6;
constexpr int64_t kResetFromEnd = 4;
constexpr int64_t kTopVectorTableEnd = 65534;
constexpr int64_t kTopResetVector = 65532;

// Evidence is gathered from the first kEvidenceSamples samples of at least
// kMinSampleSize bytes, in their first kEvidenceWindow bytes.
constexpr int32_t kEvidenceSamples = 50;
constexpr int64_t kMinSampleSize = 256;
constexpr int64_t kEvidenceWindow = 32768;

// Candidates closer than kMergeDistance bytes merge into the best of them.
constexpr int32_t kMergeDistance = 3;
// Functions shorter than kMinFunctionLength bytes are dropped; one shorter than
// kFragmentLength bytes joins the next when at most kMaxFragmentGap bytes lie
// between them.
constexpr int64_t kMinFunctionLength = 8;
constexpr int64_t kFragmentLength = 32;
constexpr int64_t kMaxFragmentGap = 15;

struct Evidence {
  std::vector<int32_t> score = std::vector<int32_t>(kAddressSpace, 0);
  std::vector<int32_t> calls = std::vector<int32_t>(kAddressSpace, 0);
  std::vector<int32_t> jumps = std::vector<int32_t>(kAddressSpace, 0);
};

struct Function {
  int32_t start;
  int32_t end;
};

bool HasRelativeOperand(const OpcodeInfo& op) {
  for (int32_t k = 0; k < FieldCount(op); ++k)
    if (op.operands[k].type == kOperandRelative) return true;
  return false;
}

// A register-and-immediate operation: two or more operands, one a register,
// one an immediate.
bool IsRegisterImmediate(const OpcodeInfo& op) {
  if (op.category != kCatDataProcessing || op.operand_count < 2) return false;
  bool reg = false, imm = false;
  for (int32_t k = 0; k < FieldCount(op); ++k) {
    reg = reg || op.operands[k].type == kOperandRegister;
    imm = imm || op.operands[k].type == kOperandImmediate;
  }
  return reg && imm;
}

// Call and absolute-jump targets of every instruction-looking position. Only
// bytes registered as calls or jumps can add evidence, so their position
// lists are walked instead of the whole window (the counts are sums, so the
// order of visiting does not matter).
void TargetPass(const InductionContext& context, const KnownOpcodeFlags& known, const RomSample& sample,
                int64_t window, Evidence& ev) {
  const uint8_t* payload = sample.payload();
  const int64_t size = PayloadSize(sample);
  for (int b = 0; b < 256; ++b) {
    const OpcodeInfo* e = context.opcodes.ForByte(b);
    if (!known[b] || e == nullptr || e->operand_count < 1) continue;
    const bool call = e->category == kCatCall;
    if (!call && (e->category != kCatJump || HasRelativeOperand(*e))) continue;
    ForEachBytePosition(sample, static_cast<uint8_t>(b), [&](uint32_t pos) {
      const int64_t p = pos;
      if (p >= window) return false;
      uint32_t t = 0;
      if (p + e->length > size || !OperandValueAt(*e, payload, p, &t)) return true;
      if (call) {
        ++ev.calls[t];
        ev.score[t] += kCallEvidence;
      } else {
        ++ev.jumps[t];
        ev.score[t] += kJumpEvidence;
      }
      return true;
    });
  }
}

// Function-entry shapes: a stack operation or kShapeRegisterImmediates
// register-and-immediate operations within the first kShapeWindow bytes.
void EntryShapePass(const InductionContext& context, const KnownOpcodeFlags& known, const uint8_t* payload,
                    int64_t size, int64_t window, Evidence& ev) {
  // Without a stack or register-and-immediate entry no shape can be seen.
  bool any_shape = false;
  for (int b = 0; b < 256; ++b) {
    const OpcodeInfo* e = context.opcodes.ForByte(static_cast<uint8_t>(b));
    any_shape = any_shape || (e != nullptr && (e->category == kCatStack || IsRegisterImmediate(*e)));
  }
  if (!any_shape) return;
  for (int64_t p = 0; p < window; ++p) {
    if (!known[payload[p]]) continue;
    if (p != 0 && (ev.calls[p] > 0 || ev.jumps[p] > 0)) continue;
    if (p + kShapeWindow > size) continue;
    // The decode stops as soon as the shape is seen: the score is added once.
    int32_t reg_imm = 0;
    for (int64_t a = p; a < p + kShapeWindow;) {
      const OpcodeInfo* e = context.opcodes.ForByte(payload[a]);
      if (e == nullptr || e->length < 1 || a + e->length > size) break;
      if (e->category == kCatStack || (IsRegisterImmediate(*e) && ++reg_imm >= kShapeRegisterImmediates)) {
        ev.score[p] += kShapeEvidence;
        break;
      }
      a += e->length;
    }
  }
}

// End of a function decoded in the first sample: after its first return at
// least kMinBodyBeforeReturn bytes in, or where decoding fails, or at the limit.
int32_t FunctionEnd(const InductionContext& context, const uint8_t* payload, int64_t size, int32_t start,
                    int64_t limit) {
  int64_t a = start;
  while (a < limit) {
    const OpcodeInfo* e = context.opcodes.ForByte(payload[a]);
    if (e == nullptr || e->length < 1 || a + e->length > size) return static_cast<int32_t>(a);
    if (e->category == kCatReturn && a - start >= kMinBodyBeforeReturn) return static_cast<int32_t>(a + e->length);
    a += e->length;
  }
  return static_cast<int32_t>(limit);
}

}  // namespace

void DetectFunctions(InductionContext& context) {
  if (context.sample_count <= 0) return;
  context.function_count = 0;
  context.main_func_addr = -1;
  std::fill(std::begin(context.func_start), std::end(context.func_start), 0u);
  std::fill(std::begin(context.func_end), std::end(context.func_end), 0u);
  for (auto& name : context.func_name) std::fill(std::begin(name), std::end(name), '\0');

  const KnownOpcodeFlags known = BuildKnownOpcodeFlags(context);

  const RomSample* first = SampleAt(context, 0);
  const int64_t first_size = first != nullptr ? PayloadSize(*first) : 0;
  const uint8_t* first_payload = first != nullptr ? first->payload() : nullptr;
  int64_t reset_vector = -1;
  if (first != nullptr && first_size >= kVectorTableSize) {
    const int64_t lo = first_size < kTopVectorTableEnd ? first_size - kResetFromEnd : kTopResetVector;
    reset_vector = first_payload[lo] | (first_payload[lo + 1] << 8);
  }

  Evidence ev;
  const int32_t n = SampleLimit(context, kEvidenceSamples);
  for (int32_t i = 0; i < n; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr || PayloadSize(*s) < kMinSampleSize) continue;
    const int64_t size = PayloadSize(*s);
    const int64_t window = std::min<int64_t>(size, kEvidenceWindow);
    TargetPass(context, known, *s, window, ev);
    EntryShapePass(context, known, s->payload(), size, window, ev);
  }

  struct Candidate {
    int32_t address;
    int32_t score;
  };
  std::vector<Candidate> candidates;
  for (int32_t a = 0; a < kAddressSpace && static_cast<int32_t>(candidates.size()) < kMaxCandidates; ++a) {
    if (ev.score[a] >= kCandidateScore && a < first_size && known[first_payload[a]])
      candidates.push_back({a, ev.score[a]});
  }

  // Merge candidates closer than kMergeDistance bytes. Addresses of later
  // candidates are still in ascending order, so the comparisons of i end at
  // the first j that is kMergeDistance or more bytes away.
  const size_t count = candidates.size();
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      const int32_t diff = candidates[j].address - candidates[i].address;
      if (diff >= kMergeDistance || diff <= -kMergeDistance) break;
      if (candidates[j].score > candidates[i].score) candidates[i] = candidates[j];
      candidates[j].score = -1;
    }
  }
  if (candidates.empty()) return;

  std::vector<Function> functions;
  for (const Candidate& c : candidates) {
    if (static_cast<int32_t>(functions.size()) >= kMaxFunctions) break;
    if (c.score < 0) continue;
    const bool taken =
        std::any_of(functions.begin(), functions.end(), [&](const Function& f) { return f.start == c.address; });
    if (!taken) functions.push_back({c.address, 0});
  }

  for (size_t i = 0; i < functions.size(); ++i) {
    int64_t limit = first_size;
    for (size_t k = i + 1; k < functions.size(); ++k) {
      if (functions[k].start > functions[i].start && functions[k].start < first_size) {
        limit = functions[k].start;
        break;
      }
    }
    int32_t end = FunctionEnd(context, first_payload, first_size, functions[i].start, limit);
    if (end == 0) end = static_cast<int32_t>(limit);
    functions[i].end = end;
  }

  std::vector<Function> kept;
  for (const Function& f : functions)
    if (static_cast<int64_t>(f.end) - f.start >= kMinFunctionLength) kept.push_back(f);

  // Join fragments: a short function followed closely by the next one. A
  // joined function is marked removed by a start of -1.
  bool joined = false;
  for (size_t k = 0; k + 1 < kept.size(); ++k) {
    const int64_t length = static_cast<int64_t>(kept[k].end) - kept[k].start;
    const int64_t gap = static_cast<int64_t>(kept[k + 1].start) - kept[k].end;
    if (length < kFragmentLength && gap >= 0 && gap <= kMaxFragmentGap) {
      kept[k].end = kept[k + 1].end;
      kept[k + 1].start = -1;
      joined = true;
    }
  }
  if (joined) std::erase_if(kept, [](const Function& f) { return f.start == -1; });

  context.function_count = static_cast<int32_t>(kept.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    context.func_start[k] = static_cast<uint32_t>(kept[k].start);
    context.func_end[k] = static_cast<uint32_t>(kept[k].end);
  }

  int64_t main_addr = -1;
  if (reset_vector >= 0 && reset_vector < first_size && known[first_payload[reset_vector]]) {
    main_addr = reset_vector;
  } else {
    int32_t best = 0;
    for (const Function& f : kept) {
      if (f.start < kAddressSpace && ev.calls[f.start] > best) {
        best = ev.calls[f.start];
        main_addr = f.start;
      }
    }
    if (main_addr < 0) {
      best = 0;
      for (const Function& f : kept) {
        if (f.start < kAddressSpace && ev.score[f.start] > best) {
          best = ev.score[f.start];
          main_addr = f.start;
        }
      }
    }
  }
  context.main_func_addr = static_cast<int32_t>(main_addr);

  bool named_main = false;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (!named_main && kept[k].start == main_addr) {
      SetText(context.func_name[k], "main");
      named_main = true;
    } else {
      SetText(context.func_name[k], "sub_%04X", static_cast<unsigned>(kept[k].start));
    }
  }

  std::printf("  Detected %d functions (main at 0x%04X) via multi-strategy\n", context.function_count,
              static_cast<unsigned>(context.main_func_addr));
}
