/*
 * Decodes the control flow of one sample into a graph of basic blocks and reduces it to three
 * numbers in the context. ComputeBlockGraphMetrics seeds the graph with function starts, WalkBlock
 * decodes one block and adds its targets as unwalked blocks, and ExploreFrom recurses into those.
 * Blocks refer to each other by index because the vector can reallocate as it grows. The scores
 * are taken once exploration is done, with depths measured from block 0, the first entry added.
 */
#include "structure/block_graph.h"

#include <algorithm>
#include <deque>

#include "support/opcode_scan.h"
#include "support/sample_scan.h"

namespace {

// A graph too small to judge rates neutral in each measure.
constexpr double kNeutralScore = 0.5;
// Graphs are built from the first sample of at least kMinSampleSize bytes,
// from the entries of its first kEntryFunctions functions; exploration stops
// kMaxExploreDepth blocks deep.
constexpr int64_t kMinSampleSize = 256;
constexpr int32_t kEntryFunctions = 4;
constexpr int32_t kMaxExploreDepth = 1024;
// A depth of kFullDepth blocks from the first block rates 1.
constexpr double kFullDepth = 20.0;
// Mean successors per block rated on a ladder.
constexpr double kWideFanout = 2.5, kWideFanoutScore = 1.0;
constexpr double kBroadFanout = 1.8, kBroadFanoutScore = 0.8;
constexpr double kMidFanout = 1.2, kMidFanoutScore = 0.6;
constexpr double kNarrowFanout = 0.8, kNarrowFanoutScore = 0.4;
constexpr double kLinearFanoutScore = 0.2;

bool Listed(const std::vector<int32_t>& list, int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool HasRelativeOperand(const OpcodeInfo& op) {
  for (int32_t k = 0; k < FieldCount(op); ++k)
    if (op.operands[k].type == kOperandRelative) return true;
  return false;
}

// Breadth-first depths from block 0; -1 for blocks not reached.
std::vector<int32_t> DepthsFromFirst(const BlockGraph& graph) {
  // Needs at least one block, which both callers check first.
  std::vector<int32_t> depth(graph.blocks.size(), -1);
  std::deque<int32_t> queue;
  depth[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const int32_t u = queue.front();
    queue.pop_front();
    for (int32_t s : graph.blocks[u].successors) {
      // The queue yields blocks in order of depth, so a depth already set is the shortest one.
      // Skipping such blocks also ends cycles.
      if (depth[s] >= 0) continue;
      depth[s] = depth[u] + 1;
      queue.push_back(s);
    }
  }
  return depth;
}

void SetEmptyGraphValues(InductionContext& context) {
  context.cfg_dom = kNeutralScore;
  context.cfg_fanout = kNeutralScore;
  context.cfg_unrec = 0.0;
}

}  // namespace

int32_t FindOrAddBlock(BlockGraph& graph, int32_t start) {
  const int32_t count = static_cast<int32_t>(graph.blocks.size());
  for (int32_t i = 0; i < count; ++i)
    if (graph.blocks[i].start == start) return i;
  // The cap applies to new blocks only: a start already in the graph is still found when the graph
  // is full.
  if (count >= BlockGraph::kMaxBlocks) return -1;
  CfgBlock block;
  block.start = start;
  graph.blocks.push_back(std::move(block));
  return count;
}

void AddEdge(BlockGraph& graph, int32_t from, int32_t to) {
  const int32_t count = static_cast<int32_t>(graph.blocks.size());
  // When the graph is full, FindOrAddBlock returns -1 and this check drops the edge.
  if (from < 0 || to < 0 || from >= count || to >= count) return;
  std::vector<int32_t>& successors = graph.blocks[from].successors;
  if (!Listed(successors, to)) successors.push_back(to);
}

int32_t WalkBlock(const InductionContext& context, const RomSample& sample, int32_t start, BlockGraph& graph,
                  int32_t index) {
  const int64_t size = PayloadSize(sample);
  if (start < 0 || start >= size) return -1;
  const uint8_t* payload = sample.payload();
  int64_t a = start;
  // Setting end also marks the block as walked. The block is looked up by index here because
  // adding targets may have reallocated the vector since the walk began.
  auto finish = [&](int64_t end) {
    graph.blocks[index].end = static_cast<int32_t>(end);
    return static_cast<int32_t>(end);
  };
  // An unmatched byte, or an instruction cut off by the end of the payload, closes the block
  // without a fall-through edge. If that happens at the first byte, end equals start.
  while (a < size) {
    const OpcodeInfo* op = context.opcodes.ForByte(payload[a]);
    // An entry without a positive length cannot be stepped over.
    if (op == nullptr || op->length < 1 || a + op->length > size) break;
    const int64_t next = a + op->length;
    const int32_t width = OperandWidth(*op);
    if (op->category == kCatReturn) return finish(next);
    if (op->category == kCatJump || op->category == kCatBranch) {
      int64_t target = -1;
      uint32_t value = 0;
      if ((width == 1 || width == 2) && OperandValueAt(*op, payload, a, &value)) {
        target = value;
        // Relative operands are signed and count from the next instruction: with next = 0x102 and
        // a one-byte value of 0xFE the offset is -2 and the target 0x100.
        if (HasRelativeOperand(*op))
          target = next + (width == 1 ? static_cast<int8_t>(value) : static_cast<int16_t>(value));
      }
      if (target >= 0 && target < size && target != next)
        AddEdge(graph, index, FindOrAddBlock(graph, static_cast<int32_t>(target)));
      // Only a branch can fall through, so a jump gets no edge to the next instruction.
      if (op->category == kCatBranch) AddEdge(graph, index, FindOrAddBlock(graph, static_cast<int32_t>(next)));
      return finish(next);
    }
    // A call does not end the block: its target becomes a successor and decoding carries on behind
    // it. The operand is taken as an absolute payload offset.
    if (op->category == kCatCall && (width == 1 || width == 2)) {
      uint32_t t = 0;
      OperandValueAt(*op, payload, a, &t);
      if (t < size && t != next) AddEdge(graph, index, FindOrAddBlock(graph, static_cast<int32_t>(t)));
    }
    a = next;
  }
  return finish(a);
}

void ExploreFrom(const InductionContext& context, const RomSample& sample, int32_t start, BlockGraph& graph,
                 int32_t depth, std::vector<int32_t>& visited) {
  // The depth limit bounds the recursion, and so the stack, on long chains of blocks.
  if (depth > kMaxExploreDepth || start < 0 || start >= PayloadSize(sample)) return;
  const int32_t k = FindOrAddBlock(graph, start);
  // An end other than -1 means the block was walked before, perhaps from another entry function.
  if (k == -1 || graph.blocks[k].end != -1) return;
  if (WalkBlock(context, sample, start, graph, k) == -1) return;
  // Deeper exploration adds blocks and may move the block list: index afresh.
  for (size_t i = 0; i < graph.blocks[k].successors.size(); ++i) {
    const int32_t s = graph.blocks[k].successors[i];
    // visited holds block indices and is shared by all entry functions. Marking a block before
    // descending into it keeps loops in the code from recursing forever.
    if (Listed(visited, s)) continue;
    visited.push_back(s);
    ExploreFrom(context, sample, graph.blocks[s].start, graph, depth + 1, visited);
  }
}

// Rates the longest of the shortest paths from block 0: a greatest depth of 7 gives 7 / 20 = 0.35.
// Unreached blocks cannot lower it, because block 0 itself has depth 0.
double GraphDepthScore(const BlockGraph& graph) {
  if (graph.blocks.size() < 2) return kNeutralScore;
  const std::vector<int32_t> depth = DepthsFromFirst(graph);
  const int32_t greatest = *std::max_element(depth.begin(), depth.end());
  return std::min(greatest / kFullDepth, 1.0);
}

// The comparisons are strict. Three blocks with 2, 1 and 1 successors average 1.33 and rate 0.6,
// while a mean of exactly 1.2 rates 0.4.
double FanoutScore(const BlockGraph& graph) {
  if (graph.blocks.empty()) return kNeutralScore;
  double total = 0.0;
  for (const CfgBlock& b : graph.blocks) total += static_cast<double>(b.successors.size());
  const double m = total / static_cast<double>(graph.blocks.size());
  return m > kWideFanout     ? kWideFanoutScore
         : m > kBroadFanout  ? kBroadFanoutScore
         : m > kMidFanout    ? kMidFanoutScore
         : m > kNarrowFanout ? kNarrowFanoutScore
                             : kLinearFanoutScore;
}

// Reachability is judged from block 0 alone, so blocks found through a later entry function count
// as unreached unless edges from block 0 lead to them. With 2 of 8 blocks unreached the share is
// 0.25.
double UnreachableShare(const BlockGraph& graph, int64_t payload_size) {
  if (graph.blocks.empty() || payload_size < 1) return 0.0;
  if (graph.blocks.size() == 1) return kNeutralScore;
  const std::vector<int32_t> depth = DepthsFromFirst(graph);
  const auto unreached = std::count(depth.begin(), depth.end(), -1);
  return static_cast<double>(unreached) / static_cast<double>(graph.blocks.size());
}

void ComputeBlockGraphMetrics(InductionContext& context) {
  if (context.sample_count <= 0) {
    SetEmptyGraphValues(context);
    return;
  }
  const RomSample* sample = SampleAt(context, 0);
  if (sample == nullptr || PayloadSize(*sample) < kMinSampleSize) {
    SetEmptyGraphValues(context);
    return;
  }
  BlockGraph graph;
  graph.blocks.reserve(256);
  std::vector<int32_t> visited;
  const int64_t size = PayloadSize(*sample);
  const int32_t entries = std::min(context.function_count, kEntryFunctions);
  for (int32_t f = 0; f < entries; ++f) {
    const int64_t s = context.func_start[f];
    if (s >= size) continue;
    const int32_t k = FindOrAddBlock(graph, static_cast<int32_t>(s));
    // Exploration from an earlier entry may already have walked this function's first block.
    if (k == -1 || graph.blocks[k].end != -1) continue;
    if (WalkBlock(context, *sample, static_cast<int32_t>(s), graph, k) == -1) continue;
    for (size_t i = 0; i < graph.blocks[k].successors.size(); ++i) {
      const int32_t x = graph.blocks[k].successors[i];
      if (Listed(visited, x)) continue;
      visited.push_back(x);
      ExploreFrom(context, *sample, graph.blocks[x].start, graph, 1, visited);
    }
  }
  // If no entry produced a block, these three calls return 0.5, 0.5 and 0, the same values as
  // SetEmptyGraphValues.
  context.cfg_dom = GraphDepthScore(graph);
  context.cfg_fanout = FanoutScore(graph);
  context.cfg_unrec = UnreachableShare(graph, size);
}
