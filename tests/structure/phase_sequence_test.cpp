// The whole control-flow phase on random tables and payloads, odd records
// included (lengths 0 to 4, pattern lengths 0 to 4, empty slots, tiny and
// empty payloads): no pass may read outside a payload or fail to finish.

#include <random>

#include "../controlflow/flow_fixture.h"
#include "controlflow/control_flow.h"
#include "controlflow/dialectical_rules.h"
#include "controlflow/tiered_anchors.h"
#include "structure/block_graph.h"
#include "structure/cfg_score.h"
#include "structure/function_detection.h"
#include "structure/function_length.h"

namespace {

void RunPhase(InductionContext& c) {
  RefreshOpcodeByByte(c);
  Tier1Anchors(c);
  Tier2Context(c);
  ClassifyControlFlow(c);
  ApplyDialecticalRules(c);
  Tier3Elimination(c);
  RefreshOpcodeByByte(c);
  Tier1Anchors(c);
  Tier2Context(c);
  c.cfg_score = ComputeCfgScore(c);
  ComputeBlockGraphMetrics(c);
  DetectFunctions(c);
  ConvergeFunctionLengths(c);
}

TEST(PhaseSequenceTests, RandomTablesAndPayloadsFinishInBounds) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    FlowFixture f;
    for (int b = 0; b < 256; b += pick(1, 3)) {
      OpcodeInfo* op = f.Add(static_cast<uint8_t>(b), pick(0, 4), pick(0, 11), pick(0, 100) / 100.0, pick(0, 3000));
      op->opcode_byte_count = pick(0, 4);
      for (int k = 1; k < 4; ++k) op->opcode_bytes[k] = static_cast<uint8_t>(pick(0, 255));
      op->operand_count = pick(0, 4);
      for (int k = 0; k < op->operand_count; ++k) op->operands[k] = {pick(0, 6), 8, pick(0, 2) * 8, 0.5, "x"};
    }
    f.context->opcodes[3].reset();  // an empty slot inside the table
    std::fill(std::begin(f.context->opcode_by_byte), std::end(f.context->opcode_by_byte), nullptr);
    for (size_t size : {0, 3, 5, 255, 256, 300, 4096, 70000}) {
      std::vector<uint8_t> payload(size);
      for (auto& byte : payload) byte = static_cast<uint8_t>(pick(0, 3) == 0 ? 0 : pick(0, 255));
      f.AddSample(payload);
    }
    Captured([&] { RunPhase(*f.context); });
    EXPECT_LE(f.context->function_count, kMaxFunctions);
    EXPECT_GE(f.context->cfg_score, 0.0);
    EXPECT_LE(f.context->cfg_score, 1.0);
  }
}

}  // namespace
