#pragma once

// Walks the basic-block graph of the first sample from its first functions to
// rate how well the induced control flow hangs together: the graph's depth,
// its fan-out and the share of blocks left unreached.

#include <cstdint>
#include <vector>

#include "context/context.h"

// Writes the dom, fanout and unrec CFG components.
void ComputeBlockGraphMetrics(InductionContext& context);

// One basic block: payload offsets of its first instruction and just after
// its last one (-1 while unwalked), and the indices of its successor blocks.
struct CfgBlock {
  int32_t start = 0;
  int32_t end = -1;
  std::vector<int32_t> successors;
};

struct BlockGraph {
  static constexpr int32_t kMaxBlocks = 4096;
  std::vector<CfgBlock> blocks;
};

// Index of the block starting at `start`, added unwalked when new; -1 when the
// graph is full.
int32_t FindOrAddBlock(BlockGraph& graph, int32_t start);
// Appends `to` to the successors of `from` unless invalid or already listed.
void AddEdge(BlockGraph& graph, int32_t from, int32_t to);
// Decodes block `index` starting at `start`; returns its end or -1.
int32_t WalkBlock(const InductionContext& context, const RomSample& sample, int32_t start, BlockGraph& graph,
                  int32_t index);
// Walks the block at `start` and, depth first, every block reachable from it.
void ExploreFrom(const InductionContext& context, const RomSample& sample, int32_t start, BlockGraph& graph,
                 int32_t depth, std::vector<int32_t>& visited);
double GraphDepthScore(const BlockGraph& graph);
double FanoutScore(const BlockGraph& graph);
double UnreachableShare(const BlockGraph& graph, int64_t payload_size);
