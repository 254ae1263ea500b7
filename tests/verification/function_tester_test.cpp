#include "verification/function_tester.h"

#include <gtest/gtest.h>

#include <cmath>

#include "verification_fixtures.h"

namespace {

std::vector<uint8_t> Payload(size_t n, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
  std::vector<uint8_t> bytes(n, 0xFF);
  for (const auto& [at, code] : parts) std::copy(code.begin(), code.end(), bytes.begin() + at);
  return bytes;
}

std::vector<uint8_t> CallChain(int calls) {
  std::vector<uint8_t> bytes(calls * 3 + 8, 0xFF);
  for (int k = 0; k < calls; ++k) {
    bytes[k * 3] = kCall;
    bytes[k * 3 + 1] = static_cast<uint8_t>((k + 1) * 3);
    bytes[k * 3 + 2] = 0;
  }
  return bytes;
}

struct PathCase {
  const char* name;
  std::vector<uint8_t> payload;
  uint32_t start;
  int32_t executed, distinct, transfers, calls, returns, end_reason;
  bool returned;
};

TEST(FunctionTester, PathRules) {
  std::vector<uint8_t> jump_to_self = Payload(16, {{0, {kJmp, 0x00, 0x00, kNop}}});
  const PathCase cases[] = {
      // The branch target is explored as a pending path after the first path returns.
      {"both sides of a branch", Payload(16, {{0, {kBcc, 0x01, kRet, kRet}}}), 0, 3, 2, 3, 0, 2, 0, true},
      // The 8th call of one path ends it.
      {"seven calls per path", CallChain(10), 0, 8, 1, 8, 8, 0, 4, false},
      // A call whose target lies past the payload goes on behind the call.
      {"call past the payload", Payload(16, {{0, {kCall, 0x00, 0x40, kRet}}}), 0, 2, 2, 2, 1, 1, 0, true},
      {"straight line of 65", Payload(80, {{0, std::vector<uint8_t>(70, kNop)}}), 0, 65, 1, 0, 0, 0, 6, false},
      // The fourth visit of the loop head stops the trace; the three pending
      // paths behind the jump are credited with their first instruction.
      {"fourth visit", jump_to_self, 0, 6, 2, 3, 0, 0, 5, false},
      {"backward relative jump", Payload(16, {{0, {kRet, kBra, 0xFD, kRet}}}), 1, 3, 2, 3, 0, 2, 0, true},
      {"unknown first byte", Payload(16, {}), 0, 0, 0, 0, 0, 0, 1, false},
      {"start past the payload", Payload(16, {}), 20, 0, 0, 0, 0, 0, 2, false},
      {"runs past the payload", Payload(16, {{14, {kNop, kJmp}}}), 14, 1, 1, 0, 0, 0, 2, false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    AddTestInstructionSet(*context);
    RomSample& sample = AddSample(*context, c.payload);
    FunctionTraceRecord r;
    TraceFunctionPaths(*context, sample, c.start, r);
    EXPECT_EQ(r.executed, c.executed);
    EXPECT_EQ(r.distinct, c.distinct);
    EXPECT_EQ(r.transfers, c.transfers);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.returns, c.returns);
    EXPECT_EQ(r.end_reason, c.end_reason);
    EXPECT_EQ(r.returned, c.returned);
  }
}

TEST(FunctionTester, JumpCountersOfLoopAndBackwardJump) {
  auto context = CreateInductionContext();
  AddTestInstructionSet(*context);
  RomSample& loop = AddSample(*context, Payload(16, {{0, {kJmp, 0x00, 0x00, kNop}}}));
  FunctionTraceRecord r;
  TraceFunctionPaths(*context, loop, 0, r);
  EXPECT_EQ(r.taken[kJmp], 3);
  EXPECT_EQ(r.jump_executions[kJmp], 3);
  EXPECT_EQ(r.executions[kNop], 3);

  RomSample& back = AddSample(*context, Payload(16, {{0, {kRet, kBra, 0xFD, kRet}}}));
  TraceFunctionPaths(*context, back, 1, r);
  EXPECT_EQ(r.taken[kBra], 1);
  EXPECT_EQ(r.jump_executions[kBra], 1);
}

TEST(FunctionTester, Quality) {
  FunctionTraceRecord empty;
  EXPECT_EQ(FunctionQuality(empty), 0.0);

  // A straight run ending by reason 6: A = 0.3 + 0.05, B = 0.1 halved, R = 0.5.
  FunctionTraceRecord straight;
  straight.executed = 65;
  straight.distinct = 1;
  straight.end_reason = 6;
  EXPECT_NEAR(FunctionQuality(straight), 0.45 * 0.35 + 0.25 * 0.05 + 0.3 * 0.5, 1e-12);

  // Two instructions ending in a return: A = 0.95 × 0.3, B = 0.7, R = 0.5.
  FunctionTraceRecord tiny;
  tiny.executed = 2;
  tiny.distinct = 2;
  tiny.returned = true;
  tiny.returns = 1;
  EXPECT_NEAR(FunctionQuality(tiny), 0.45 * 0.285 + 0.25 * 0.7 + 0.3 * 0.5, 1e-12);

  // Returns / (calls + 1) = 1/3 earns nothing, end reason 2 costs 0.25;
  // d = 0.1 gives 0.6, halved for only 2 distinct opcodes; R = 1.0 + bonuses,
  // capped at 1.
  FunctionTraceRecord rough;
  rough.executed = 20;
  rough.distinct = 2;
  rough.calls = 2;
  rough.returns = 1;
  rough.returned = true;
  rough.end_reason = 2;
  rough.operand_bearing = 10;
  rough.operands_by_type[kOperandRegister] = 5;
  rough.operands_by_type[kOperandImmediate] = 5;
  EXPECT_NEAR(FunctionQuality(rough), 0.45 * 0.4 + 0.25 * 0.3 + 0.3 * 1.0, 1e-12);

  // 3 of 4 × 3 + 1 operand positions changed type: r = 0.23 gives R = 0.6.
  FunctionTraceRecord mixed = rough;
  mixed.operand_bearing = 3;
  mixed.type_changes = 3;
  mixed.operands_by_type[kOperandImmediate] = 0;
  EXPECT_NEAR(FunctionQuality(mixed), 0.45 * 0.4 + 0.25 * 0.3 + 0.3 * 0.6, 1e-12);
}

// One function per jump instruction "JMP target; RET"; `taken` of them jump
// to a return inside the payload, the others past it.
void RunJumpFunctions(InductionContext& context, int taken, int total) {
  const size_t size = std::max<size_t>(64, total * 4 + 1);
  std::vector<uint8_t> payload(size, 0xFF);
  payload[size - 1] = kRet;
  for (int i = 0; i < total; ++i) {
    const uint16_t target = i < taken ? static_cast<uint16_t>(size - 1) : 0xFFFF;
    payload[i * 4] = kJmp;
    payload[i * 4 + 1] = static_cast<uint8_t>(target & 0xFF);
    payload[i * 4 + 2] = static_cast<uint8_t>(target >> 8);
    payload[i * 4 + 3] = kRet;
    context.func_start[i] = i * 4;
  }
  context.function_count = total;
  AddSample(context, payload);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TestFunctions(context));
  testing::internal::GetCapturedStdout();
}

TEST(FunctionTester, JumpTakenPartOfTheTimeBecomesBranch) {
  struct Case {
    int taken, total;
    bool becomes_branch;
  } cases[] = {{5, 20, true}, {20, 20, false}, {2, 20, false}, {18, 20, false}, {5, 9, false}, {17, 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taken << " of " << c.total);
    auto context = CreateInductionContext();
    AddTestInstructionSet(*context);
    RunJumpFunctions(*context, c.taken, c.total);
    const OpcodeInfo& jump = context->opcodes[2];
    EXPECT_EQ(jump.category, c.becomes_branch ? kCatBranch : kCatJump);
    EXPECT_STREQ(jump.mnemonic, c.becomes_branch ? "Jcc" : "op");
    EXPECT_EQ(context->opcodes[3].category, kCatJump);  // the relative jump was never run
  }
}

TEST(FunctionTester, ReturnsAndLines) {
  // No functions, or a first sample shorter than 64 bytes: false, silent.
  for (size_t size : {64u, 63u}) {
    auto context = CreateInductionContext();
    AddTestInstructionSet(*context);
    AddSample(*context, std::vector<uint8_t>(size, kRet));
    context->function_count = size == 64 ? 0 : 1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(TestFunctions(*context));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }

  // Every start skipped: still true, with the four lines.
  auto context = CreateInductionContext();
  AddTestInstructionSet(*context);
  AddSample(*context, std::vector<uint8_t>(64, kRet));
  context->overall_confidence = 0.5;
  context->function_count = 2;
  context->func_start[0] = 65536;
  context->func_start[1] = 70000;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TestFunctions(*context));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Function consensus score: 0.0%\n"
            "  Functions tested: 0, scored: 0 (quality > 0.1)\n"
            "  Quality distribution: high=0, mid=0, low=0\n"
            "  Overall confidence adjusted: 50.0%\n");

  // The same start twice is traced once: one RET, quality 0.65+0.15+0.15 × 0.3
  // → A 0.285, B 0.7, R 0.5.
  context->func_start[0] = 5;
  context->func_start[1] = 5;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TestFunctions(*context));
  const double q = 0.45 * 0.285 + 0.25 * 0.7 + 0.3 * 0.5;
  const double overall = 0.7 * 0.5 + 0.3 * (0.4 * 1.0 + 0.6 * q);
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "  Function consensus score: %.1f%%\n"
                "  Functions tested: 1, scored: 1 (quality > 0.1)\n"
                "  Quality distribution: high=0, mid=1, low=0\n"
                "  Overall confidence adjusted: %.1f%%\n",
                q * 100.0, overall * 100.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_NEAR(context->overall_confidence, overall, 1e-12);
}

TEST(FunctionTester, ConfidenceAdjustment) {
  auto context = CreateInductionContext();
  OpcodeInfo& nop = AddOpcode(*context, kNop, 1, kCatDataProcessing);
  OpcodeInfo& ret = AddOpcode(*context, kRet, 1, kCatReturn);
  OpcodeInfo& jmp = AddOpcode(*context, kJmp, 3, kCatJump);
  OpcodeInfo& bcc = AddOpcode(*context, kBcc, 2, kCatBranch);
  nop.confidence = 0.9;
  ret.confidence = 0.05;
  jmp.confidence = 0.5;
  bcc.confidence = 0.5;
  context->overall_confidence = 0.5;

  // Five good functions run NOP 100 times each; one weak function (0.2) runs
  // RET once; JMP appears only in a function below 0.15.
  std::vector<FunctionTraceRecord> records(7);
  std::vector<double> qualities = {1.0, 1.0, 1.0, 1.0, 1.0, 0.2, 0.1};
  for (int f = 0; f < 5; ++f) records[f].executions[kNop] = 100;
  records[5].executions[kRet] = 1;
  records[6].executions[kJmp] = 4;
  AdjustConfidenceByFunctions(*context, records.data(), 7, qualities.data());

  EXPECT_DOUBLE_EQ(nop.confidence, 1.0);  // 0.9 + 0.075 × 1.3 × 1.5, capped
  EXPECT_DOUBLE_EQ(ret.confidence, 0.01);  // 0.05 + (0.1 ln 2 − 0.5) × 0.15, raised
  EXPECT_EQ(jmp.confidence, 0.5);
  EXPECT_EQ(bcc.confidence, 0.5);
  const double mean = (5.0 + 0.2) / 6.0;
  EXPECT_NEAR(context->overall_confidence, 0.7 * 0.5 + 0.3 * (0.4 * 6.0 / 7.0 + 0.6 * mean), 1e-12);

  // One function of quality 0.8 running RET 3 times.
  ret.confidence = 0.5;
  FunctionTraceRecord one;
  one.executions[kRet] = 3;
  const double quality = 0.8;
  AdjustConfidenceByFunctions(*context, &one, 1, &quality);
  EXPECT_NEAR(ret.confidence, 0.5 + (0.5 * (std::log(4.0) * 0.8) - 0.5) * 0.15, 1e-12);
}

}  // namespace
