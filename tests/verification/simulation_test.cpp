#include "verification/simulation.h"

#include <gtest/gtest.h>

#include "verification_fixtures.h"

namespace {

// Payload of n bytes with no known opcode (0xFF) and the given bytes placed.
std::vector<uint8_t> Program(size_t n, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
  std::vector<uint8_t> bytes(n, 0xFF);
  for (const auto& [at, code] : parts) std::copy(code.begin(), code.end(), bytes.begin() + at);
  return bytes;
}

struct TraceCase {
  const char* name;
  std::vector<uint8_t> payload;
  uint32_t start;
  std::vector<uint8_t> block_map;  // empty: no map
  int32_t traced, breaks, conflicts, max_depth, valid_jumps, invalid_jumps, valid_returns, flow_steps,
      out_of_range, no_opcode, overrun;
};

TEST(Simulation, TraceEndings) {
  const TraceCase cases[] = {
      {"return first ends cleanly", Program(32, {{4, {kRet}}}), 4, {}, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0},
      {"loop head revisited", Program(32, {{0, {kNop, kBra, 0xFD}}}), 0, {}, 2, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0},
      // A call through an 8-bit operand goes to address 0; the return there
      // comes back behind the call and the outer return ends cleanly.
      {"8-bit call goes to 0", Program(32, {{0, {kRet}}, {16, {kCall8, 0x55, kRet}}}), 16, {},
       3, 0, 0, 1, 1, 0, 2, 2, 0, 0, 0},
      {"runs into a data block", Program(256, {{124, {kNop, kNop, kNop, kNop, kNop}}}), 124, {1, 0},
       4, 1, 0, 3, 0, 0, 0, 4, 0, 0, 0},
      {"starts in a data block", Program(256, {{130, {kRet}}}), 130, {1, 0}, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"branch out of payload goes on", Program(32, {{0, {kBcc, 0x70, kRet}}}), 0, {}, 2, 0, 1, 1, 0, 1, 1, 2, 0, 0, 0},
      {"jump out of payload breaks", Program(32, {{0, {kJmp, 0x00, 0x40}}}), 0, {}, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
      {"call out of payload goes on", Program(32, {{0, {kCall, 0x00, 0x40, kRet}}}), 0, {}, 2, 0, 1, 0, 0, 1, 1, 2, 0, 0, 0},
      {"unknown byte", Program(32, {{0, {kNop}}}), 0, {}, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0},
      {"instruction past the end", Program(32, {{30, {kJmp, 0x00}}}), 30, {}, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {"start past the end", Program(32, {}), 40, {}, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    AddTestInstructionSet(*context);
    RomSample& sample = AddSample(*context, c.payload);
    sample.block_map = c.block_map;
    sample.block_count = static_cast<int32_t>(c.block_map.size());
    SimTraceResult r;
    TraceFrom(*context, sample, c.start, r);
    EXPECT_EQ(r.traced, c.traced);
    EXPECT_EQ(r.breaks, c.breaks);
    EXPECT_EQ(r.conflicts, c.conflicts);
    EXPECT_EQ(r.max_depth, c.max_depth);
    EXPECT_EQ(r.valid_jumps, c.valid_jumps);
    EXPECT_EQ(r.invalid_jumps, c.invalid_jumps);
    EXPECT_EQ(r.valid_returns, c.valid_returns);
    EXPECT_EQ(r.flow_steps, c.flow_steps);
    EXPECT_EQ(r.out_of_range, c.out_of_range);
    EXPECT_EQ(r.no_opcode, c.no_opcode);
    EXPECT_EQ(r.overrun, c.overrun);
    EXPECT_EQ(r.invalid_returns, 0);
  }
}

TEST(Simulation, ThirtySecondNestedCallBreaks) {
  // A chain of calls, each to the next call: 31 are followed, the 32nd ends
  // the trace with a break.
  std::vector<uint8_t> payload(40 * 3, 0xFF);
  for (int k = 0; k < 40; ++k) {
    payload[k * 3] = kCall;
    payload[k * 3 + 1] = static_cast<uint8_t>((k + 1) * 3);
    payload[k * 3 + 2] = 0;
  }
  auto context = CreateInductionContext();
  AddTestInstructionSet(*context);
  RomSample& sample = AddSample(*context, payload);
  SimTraceResult r;
  TraceFrom(*context, sample, 0, r);
  EXPECT_EQ(r.traced, 32);
  EXPECT_EQ(r.valid_jumps, 31);
  EXPECT_EQ(r.breaks, 1);
  EXPECT_EQ(r.max_depth, 31);
}

TEST(Simulation, VerifyScoresAndLines) {
  // 20 straight instructions and a return from entry 0; the probe at 0 meets
  // visited code (a break); the probe at 256 is skipped for an unclassified
  // opcode; a second sample is too short to trace.
  auto context = CreateInductionContext();
  AddTestInstructionSet(*context);
  AddOpcode(*context, 0x33, 1, kCatUnclassified);
  std::vector<uint8_t> payload(300, 0xFF);
  std::fill(payload.begin(), payload.begin() + 20, kNop);
  payload[20] = kRet;
  payload[256] = 0x33;
  AddSample(*context, payload);
  AddSample(*context, std::vector<uint8_t>(15, kNop));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(VerifyBySimulation(*context));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "  Starting parallel simulation with 1 threads on 1 samples...\n"
            "  Thread 0: processing sample 1 (index 0)...\n"
            "  Thread 0: sample 0 done - traced 21 instrs, depth 20, breaks 1, conflicts 0\n"
            "  All threads completed. Merging results...\n"
            "  Flow continuity: 76.2%\n"
            "  Rule consistency: 100.0%\n"
            "  Traced: 21 instrs, Breaks: 1, Conflicts: 0, Max depth: 20\n"
            "  Valid jumps: 0, Invalid: 0, Valid rets: 1, Invalid: 0\n");
  EXPECT_DOUBLE_EQ(context->flow_continuity, 1.0 - 5.0 / 21.0);
  EXPECT_DOUBLE_EQ(context->rule_consistency, 1.0);
  EXPECT_EQ(context->total_instructions_traced, 21);
  EXPECT_EQ(context->total_breaks, 1);
  EXPECT_EQ(context->max_trace_depth, 20);
}

TEST(Simulation, ViolationsLowerRuleConsistencyAndEntryPointsAreUsed) {
  // A first entry point past the payload falls back to address 0 (40
  // instructions and a return); entry points 2 and 3 each hit an unknown byte
  // and the probe at 0 meets visited code: 3 breaks. V = 2 (no opcode),
  // K = 40 + 1 flow steps + 1 valid return.
  auto context = CreateInductionContext();
  AddTestInstructionSet(*context);
  std::vector<uint8_t> payload(64, 0xFF);
  std::fill(payload.begin(), payload.begin() + 40, kNop);
  payload[40] = kRet;
  RomSample& sample = AddSample(*context, payload);
  sample.entry_points[0] = 100;
  sample.entry_points[1] = 50;
  sample.entry_points[2] = 51;
  sample.entry_count = 3;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(VerifyBySimulation(*context));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(context->total_instructions_traced, 41);
  EXPECT_EQ(context->total_breaks, 3);
  EXPECT_DOUBLE_EQ(context->flow_continuity, 1.0 - 15.0 / 41.0);
  EXPECT_DOUBLE_EQ(context->rule_consistency, 1.0 - 6.0 / 42.0);
}

TEST(Simulation, NothingToTraceClearsResults) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto context = CreateInductionContext();
    if (variant != 1) AddTestInstructionSet(*context);
    if (variant != 0) AddSample(*context, std::vector<uint8_t>(variant == 2 ? 15 : 64, kNop));
    context->flow_continuity = 0.7;
    context->rule_consistency = 0.7;
    context->total_instructions_traced = 5;
    context->max_trace_depth = 5;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(VerifyBySimulation(*context));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(context->flow_continuity, 0.0);
    EXPECT_EQ(context->rule_consistency, 0.0);
    EXPECT_EQ(context->total_instructions_traced, 0);
    EXPECT_EQ(context->max_trace_depth, 0);
  }
}

}  // namespace

namespace {

TEST(Simulation, MergesSamplesAcrossThreads) {
  // Twelve samples, of which the first ten are traced on ten threads: sample
  // k runs k + 1 instructions and a return (depth k + 1) from entry point 0.
  auto context = CreateInductionContext();
  AddTestInstructionSet(*context);
  for (int k = 0; k < 12; ++k) {
    std::vector<uint8_t> payload(32, 0xFF);
    std::fill(payload.begin() + 16, payload.begin() + 17 + k, kNop);
    payload[17 + k] = kRet;
    RomSample& sample = AddSample(*context, payload);
    sample.entry_points[0] = 16;
    sample.entry_count = 1;
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(VerifyBySimulation(*context));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  Starting parallel simulation with 10 threads on 10 samples...\n"), std::string::npos);
  // Traced: 2 + 3 + ... + 11; probe 0 holds no opcode and is not traced.
  EXPECT_EQ(context->total_instructions_traced, 65);
  EXPECT_EQ(context->total_breaks, 0);
  EXPECT_EQ(context->max_trace_depth, 10);
  EXPECT_NE(out.find("  Traced: 65 instrs, Breaks: 0, Conflicts: 0, Max depth: 10\n"), std::string::npos);
}

}  // namespace
