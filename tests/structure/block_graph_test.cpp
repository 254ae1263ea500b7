/*
 * Turns small hand-made payloads into block graphs and checks both the graph and the scores read
 * from it. The tests that use a context add opcodes first, then a sample and the function starts,
 * and let ComputeBlockGraphMetrics write cfg_dom, cfg_fanout and cfg_unrec. The graph is also
 * built by hand with FindOrAddBlock, WalkBlock and AddEdge, which name a block by its index and
 * not by its address.
 */
#include "structure/block_graph.h"

#include "../controlflow/flow_fixture.h"

namespace {

void AddGraphOpcodes(FlowFixture& f) {
  f.Add(0x00, 1, kCatControl);
  // The displacement counts from the end of the two-byte branch: 0xFE at offset 0 gives 0 + 2 - 2
  // = 0.
  f.Add(0xB0, 2, kCatBranch, {0.5, 0}, {{kOperandRelative, 8}});
  f.Add(0xC0, 1, kCatReturn);
  f.Add(0xD0, 3, kCatJump, {0.5, 0}, {{kOperandAddress, 16}});
}

TEST(BlockGraphTests, EmptyFunctionTableGivesNeutralValues) {
  FlowFixture f;
  AddGraphOpcodes(f);
  f.AddSample(std::vector<uint8_t>(512, 0x00));
  ComputeBlockGraphMetrics(*f.context);
  EXPECT_EQ(f.context->cfg_dom, 0.5);
  EXPECT_EQ(f.context->cfg_fanout, 0.5);
  EXPECT_EQ(f.context->cfg_unrec, 0.0);
}

TEST(BlockGraphTests, SelfLoopJumpAndReturn) {
  FlowFixture f;
  AddGraphOpcodes(f);
  std::vector<uint8_t> payload(512, 0x00);
  FlowFixture::Put(payload, 0, {0xB0, 0xFE});              // branch to itself, falls through to 2
  FlowFixture::Put(payload, 4, {0xD0, 0x10, 0x00});        // block 2..7 jumps to 16
  payload[16] = 0xC0;                                      // block 16..17 returns
  f.AddSample(payload);
  f.context->function_count = 1;
  f.context->func_start[0] = 0;

  BlockGraph graph;
  const int32_t first = FindOrAddBlock(graph, 0);
  EXPECT_EQ(WalkBlock(*f.context, *f.context->samples[0], 0, graph, first), 2);
  ASSERT_EQ(graph.blocks.size(), 2u);
  EXPECT_EQ(graph.blocks[0].successors, (std::vector<int32_t>{0, 1}));  // itself, then the fall-through
  EXPECT_EQ(graph.blocks[1].start, 2);
  // Block 2 has been found as a successor but not walked itself, so its end is still -1.
  EXPECT_EQ(graph.blocks[1].end, -1);

  ComputeBlockGraphMetrics(*f.context);
  EXPECT_DOUBLE_EQ(f.context->cfg_dom, 2 / 20.0);  // 0 -> 2 -> 16
  EXPECT_DOUBLE_EQ(f.context->cfg_fanout, 0.4);    // 3 edges over 3 blocks
  EXPECT_DOUBLE_EQ(f.context->cfg_unrec, 0.0);
}

TEST(BlockGraphTests, BranchAtPayloadEndAddsUnwalkedBlock) {
  FlowFixture f;
  AddGraphOpcodes(f);
  std::vector<uint8_t> payload(256, 0x00);
  // The branch fills the last two bytes, so its fall-through is 256, equal to the payload size,
  // and its target is 256 + 2. One edge comes of it, and the added block counts in depth and
  // fan-out although it has no bytes to walk.
  FlowFixture::Put(payload, 254, {0xB0, 0x02});  // target 258 lies outside
  f.AddSample(payload);
  f.context->function_count = 1;
  f.context->func_start[0] = 254;
  ComputeBlockGraphMetrics(*f.context);
  EXPECT_DOUBLE_EQ(f.context->cfg_dom, 1 / 20.0);
  EXPECT_DOUBLE_EQ(f.context->cfg_fanout, 0.2);  // 1 edge over 2 blocks
  EXPECT_DOUBLE_EQ(f.context->cfg_unrec, 0.0);
}

TEST(BlockGraphTests, ScoresOfSmallGraphs) {
  BlockGraph graph;
  EXPECT_EQ(GraphDepthScore(graph), 0.5);
  EXPECT_EQ(FanoutScore(graph), 0.5);
  EXPECT_EQ(UnreachableShare(graph, 100), 0.0);
  FindOrAddBlock(graph, 10);
  EXPECT_EQ(GraphDepthScore(graph), 0.5);
  EXPECT_EQ(FanoutScore(graph), 0.2);
  EXPECT_EQ(UnreachableShare(graph, 100), 0.5);
  FindOrAddBlock(graph, 20);
  FindOrAddBlock(graph, 30);
  AddEdge(graph, 0, 1);
  AddEdge(graph, 0, 1);  // duplicate: ignored
  AddEdge(graph, 0, 7);  // no such block: ignored
  EXPECT_EQ(graph.blocks[0].successors.size(), 1u);
  // The edge from index 0 to 1 reaches block 20 from block 10; block 30 has no edge, which makes
  // one of three.
  EXPECT_NEAR(UnreachableShare(graph, 100), 1.0 / 3.0, 1e-12);
  EXPECT_EQ(FindOrAddBlock(graph, 20), 1);
}

}  // namespace
