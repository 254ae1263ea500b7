// The whole control-flow phase on random tables and payloads, odd records
// included (lengths 0 to 4, pattern lengths 0 to 4, tiny and empty
// payloads): no pass may read outside a payload or fail to finish.

#include <random>

#include "../controlflow/flow_fixture.h"
#include "controlflow/control_flow_phase.h"

namespace {

// Walks the phase's own step list, so the test follows any change of order.
void RunPhase(InductionContext& c) {
  for (const ControlFlowStep& step : ControlFlowSteps()) {
    SCOPED_TRACE(step.name);
    step.run(c);
  }
}

TEST(PhaseSequenceTests, RandomTablesAndPayloadsFinishInBounds) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    FlowFixture f;
    for (int b = 0; b < 256; b += pick(1, 3)) {
      OpcodeInfo* op = f.Add(static_cast<uint8_t>(b), pick(0, 4), pick(0, 11), {pick(0, 100) / 100.0, pick(0, 3000)});
      op->opcode_byte_count = pick(0, 4);
      for (int k = 1; k < 4; ++k) op->opcode_bytes[k] = static_cast<uint8_t>(pick(0, 255));
      op->operand_count = pick(0, 4);
      for (int k = 0; k < op->operand_count; ++k) op->operands[k] = {pick(0, 6), 8, pick(0, 2) * 8, 0.5, "x"};
    }
    f.context->opcodes.Reindex();  // the pattern lengths changed after Add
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
