/*
 * Drives RunInductionIteration over hand-built opcode tables and checks the console lines, the
 * changed records and the convergence state. The iteration number decides which steps run, so a
 * test picks the number that switches on the step it wants: 3 for lengths, 8 for merging, 10 for
 * re-partitioning, 15 for damping, 20 for the priors. Calls go through RunCaptured, which collects
 * the output and masks the run times so that whole lines can be compared. State that outlives a
 * call, such as the stability counter, sits in the context, and CompletionTest reuses one context
 * to follow it.
 */
#include "induction/induction_iteration.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "../architecture/table_fixture.h"

namespace {

// Replaces every duration "in <digits>.<2 digits>s" with "in T".
std::string MaskDurations(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "in ") == 0) {
      // The cast to unsigned char is needed because isdigit is undefined for negative char values.
      // For "in 1.23s" at i = 0, j stops at index 4 on the point, the "s" is at index 7, and the
      // scan resumes at 8.
      size_t j = i + 3;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // Needs at least one digit before the point, and checks that the position of the "s" exists
      // before reading the two decimals and the "s" itself.
      if (j > i + 3 && j + 3 < text.size() && text[j] == '.' && std::isdigit(static_cast<unsigned char>(text[j + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[j + 2])) && text[j + 3] == 's') {
        out += "in T";
        i = j + 4;
        continue;
      }
    }
    // Anything that is not a complete duration is copied one character at a time, so an ordinary
    // "in " in a message survives.
    out += text[i++];
  }
  return out;
}

// Runs one iteration and returns its console output with durations as "T".
std::string RunCaptured(InductionContext& context, uint32_t i, bool* result = nullptr) {
  // The capture is closed again before returning, since googletest allows just one stdout capture
  // at a time and the tests call this helper repeatedly.
  testing::internal::CaptureStdout();
  const bool ok = RunInductionIteration(context, i);
  if (result) *result = ok;
  return MaskDurations(testing::internal::GetCapturedStdout());
}

// Records get the opcode bytes 0 to count - 1 and length 1. The byte is cast to uint8_t, so values
// stay distinct for up to 256 records; the largest table here has 200.
void FillTable(InductionContext& context, int32_t count, double confidence = 0.5) {
  for (int32_t i = 0; i < count; ++i) AddOpcode(context, static_cast<uint8_t>(i), 1, kCatDataProcessing, {confidence});
}

TEST(RunInductionIteration, ScheduleOfSteps) {
  struct Case {
    uint32_t i;
    std::string steps;
  };
  const Case cases[] = {
      {1, ""},          {3, "L"},        {5, "B"},         {6, "L"},        {8, "M"},
      {10, "BR"},       {15, "LBD"},     {20, "BRI"},      {24, "LM"},      {30, "LBRD"},
      {40, "BMRI"},     {60, "LBRDI"},   {120, "LBMRDI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    auto context = CreateInductionContext();
    FillTable(*context, 4);
    bool ok = false;
    const std::string out = RunCaptured(*context, c.i, &ok);
    EXPECT_TRUE(ok);
    std::string steps;
    const char* heads[][2] = {{"L", "Refining opcode lengths...\n"},
                              {"B", "Boosting confidence by cross-sample consistency...\n"},
                              {"M", "Merging similar patterns...\n"},
                              {"R", "Re-partitioning operands and re-classifying...\n"},
                              {"D", "Re-classifying low-confidence instructions...\n"},
                              {"I", "Re-injecting ISA reference priors...\n"}};
    size_t from = 0;
    for (const auto& head : heads) {
      // Each search starts where the previous heading was found, so the order is tested as well as
      // the presence. If B were printed before L, the search for B would start after it, its
      // letter would be missing and the comparison would fail.
      const size_t at = out.find(head[1], from);
      if (at != std::string::npos) {
        steps += head[0];
        from = at;
      }
    }
    EXPECT_EQ(steps, c.steps);
  }

  auto context = CreateInductionContext();
  // With a single record and no samples the steps find nothing to report, which leaves just the
  // start and end line of each.
  FillTable(*context, 1);
  EXPECT_EQ(RunCaptured(*context, 120),
            "    [Iter 120] Refining opcode lengths...\n"
            "    [Iter 120] Length refinement done in T\n"
            "    [Iter 120] Boosting confidence by cross-sample consistency...\n"
            "    [Iter 120] Confidence boost done in T\n"
            "    [Iter 120] Merging similar patterns...\n"
            "    [Iter 120] Pattern merging done in T\n"
            "    [Iter 120] Re-partitioning operands and re-classifying...\n"
            "    [Iter 120] Re-partitioning done in T\n"
            "    [Iter 120] Re-classifying low-confidence instructions...\n"
            "    [Iter 120] Low-confidence reclassification done in T\n"
            "    [Iter 120] Re-injecting ISA reference priors...\n"
            "    [Iter 120] ISA priors re-injected in T\n");
  // The iteration number is padded to three characters here, whereas the lines of iteration 0 in
  // the next test carry it unpadded.
  EXPECT_EQ(RunCaptured(*context, 3), "    [Iter   3] Refining opcode lengths...\n    [Iter   3] Length refinement done in T\n");
}

TEST(RunInductionIteration, FirstIterationOfASmallTable) {
  auto context = CreateInductionContext();
  // All 180 records are far below the confidence at which pruning acts, yet none is pruned: a
  // table of 180 is still within the limit. The counter starts with 7 stale rounds to show that
  // iteration 0 restarts it from the current count.
  FillTable(*context, 180, 0.05);
  context->iteration_stability.stable_rounds = 7;
  bool ok = false;
  EXPECT_EQ(RunCaptured(*context, 0, &ok),
            "    [Iter 0] Injecting ISA reference priors...\n"
            "    [Iter 0] ISA priors injected in T. Initial opcode count: 180\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(context->iteration_stability.last_count, 180);
  EXPECT_EQ(context->iteration_stability.stable_rounds, 0);
  EXPECT_EQ(context->opcodes[0].category, kCatDataProcessing);
}

TEST(RunInductionIteration, SaturationPruningOfTwoHundredRecords) {
  // 30 records below 0.12 among 200: the 20 least confident are pruned, equal
  // confidences in table order.
  struct Case {
    const char* name;
    double low_first;   // confidence of records 10..19
    double low_second;  // confidence of records 20..39
    int32_t pruned_from;
  };
  // 200 records are 20 over the limit of 180. In the first case records 20 to 39 at 0.05 go before
  // 10 to 19 at 0.11. In the second all thirty are equal, so table order picks 10 to 29.
  const Case cases[] = {{"lowest first", 0.11, 0.05, 20}, {"ties in table order", 0.05, 0.05, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = CreateInductionContext();
    FillTable(*context, 200);
    for (int32_t i = 10; i < 40; ++i) context->opcodes[i].confidence = i < 20 ? c.low_first : c.low_second;
    const std::string out = RunCaptured(*context, 0);
    // Pruning does not delete. The 20 records stay in the table as unclassified entries, which is
    // why the message still says 200 and the stability count is 200 too.
    EXPECT_NE(out.find("    [Iter 0] Opcode saturation: pruned 20 low-confidence (now 200 active)\n"), std::string::npos);
    for (int32_t i = 0; i < 200; ++i) {
      const OpcodeInfo& info = context->opcodes[i];
      const bool pruned = i >= c.pruned_from && i < c.pruned_from + 20;
      EXPECT_EQ(info.category, pruned ? kCatUnclassified : kCatDataProcessing) << i;
      if (pruned) {
        EXPECT_STREQ(info.mnemonic, "unk");
        // A pruned record keeps 80% of its confidence, for example 0.05 becomes 0.04.
        EXPECT_DOUBLE_EQ(info.confidence, (i < 20 ? c.low_first : c.low_second) * 0.8);
      }
    }
    EXPECT_EQ(context->opcodes.size(), 200);
    EXPECT_EQ(context->iteration_stability.last_count, 200);
  }
}

TEST(RunInductionIteration, LengthRefinement) {
  auto context = CreateInductionContext();
  // Lengths are clamped to 2..3, and the operand survives only if it still fits behind the opcode
  // bytes. The references are held while further records are added, so the test relies on the
  // table not moving its records.
  context->min_instr_len = 2;
  context->max_instr_len = 3;
  // Cut from 5 to 3 bytes, which still holds the opcode byte and a 16-bit operand.
  OpcodeInfo& longer = AddOperand(AddOpcode(*context, 0x10, 5), kOperandImmediate, 16);
  OpcodeInfo& shorter = AddOpcode(*context, 0x11, 0);
  OpcodeInfo& wide = AddOperand(AddOpcode(*context, 0x12, 4), kOperandImmediate);
  // The opcode bytes are clamped along with the length, from 4 to 3. They then fill the whole
  // instruction and the operand is dropped.
  wide.opcode_byte_count = 4;
  OpcodeInfo& fitting = AddOperand(AddOpcode(*context, 0x13, 3), kOperandImmediate);
  fitting.opcode_byte_count = 2;
  RunCaptured(*context, 3);
  EXPECT_EQ(longer.length, 3);
  EXPECT_EQ(longer.operand_count, 1);
  EXPECT_EQ(shorter.length, 2);
  EXPECT_EQ(wide.length, 3);
  EXPECT_EQ(wide.opcode_byte_count, 3);
  EXPECT_EQ(wide.operand_count, 0);
  EXPECT_EQ(fitting.length, 3);
  EXPECT_EQ(fitting.opcode_byte_count, 2);
  EXPECT_EQ(fitting.operand_count, 1);
}

TEST(RunInductionIteration, PatternMerging) {
  auto context = CreateInductionContext();
  // Each letter group has its own category, because only records of the same category and length
  // are compared. Without that rule 0x30 would be damped by 0x20, which is one bit away and more
  // frequent. Within a pair the less frequent record loses a fifth of its confidence.
  OpcodeInfo& a20 = AddOpcode(*context, 0x20, 1, 0, {0.5, 10});
  OpcodeInfo& a23 = AddOpcode(*context, 0x23, 1, 0, {0.5, 5});  // two bits apart, rarer
  OpcodeInfo& b00 = AddOpcode(*context, 0x00, 1, 1, {0.5, 5});
  OpcodeInfo& b0f = AddOpcode(*context, 0x0F, 1, 1, {0.5, 10});  // four bits apart
  OpcodeInfo& c30 = AddOpcode(*context, 0x30, 1, 5, {0.5, 7});
  OpcodeInfo& c31 = AddOpcode(*context, 0x31, 1, 5, {0.5, 7});  // equal counts: the later one
  OpcodeInfo& d40 = AddOpcode(*context, 0x40, 1, 6, {0.29, 1});
  OpcodeInfo& d41 = AddOpcode(*context, 0x41, 1, 6, {0.5, 9});  // partner below 0.3
  OpcodeInfo& e50 = AddOpcode(*context, 0x50, 2, 7, {0.5, 1});
  OpcodeInfo& e51 = AddOpcode(*context, 0x51, 3, 7, {0.5, 9});  // other length
  // The first record is tested once: it keeps pairing after falling below 0.3.
  OpcodeInfo& f60 = AddOpcode(*context, 0x60, 1, 8, {0.35, 1});
  // Equally frequent and two bits apart, so the later 0x62 is damped once, from 0.5 to 0.4. The
  // rarer 0x60 loses to both of them.
  OpcodeInfo& f61 = AddOpcode(*context, 0x61, 1, 8, {0.5, 5});
  OpcodeInfo& f62 = AddOpcode(*context, 0x62, 1, 8, {0.5, 5});
  // Two-byte patterns may differ in up to four bits.
  OpcodeInfo& g = AddOpcode(*context, 0x10, 2, 9, {0.5, 1});
  OpcodeInfo& g2 = AddOpcode(*context, 0x1F, 2, 9, {0.5, 2});
  g.opcode_byte_count = g2.opcode_byte_count = 2;

  const std::string out = RunCaptured(*context, 8);
  // Merging changes confidences and prints no count of the pairs it found.
  EXPECT_EQ(out, "    [Iter   8] Merging similar patterns...\n    [Iter   8] Pattern merging done in T\n");
  EXPECT_DOUBLE_EQ(a20.confidence, 0.5);
  EXPECT_DOUBLE_EQ(a23.confidence, 0.4);
  EXPECT_DOUBLE_EQ(b00.confidence, 0.5);
  EXPECT_DOUBLE_EQ(b0f.confidence, 0.5);
  EXPECT_DOUBLE_EQ(c30.confidence, 0.5);
  EXPECT_DOUBLE_EQ(c31.confidence, 0.4);
  EXPECT_DOUBLE_EQ(d40.confidence, 0.29);
  EXPECT_DOUBLE_EQ(d41.confidence, 0.5);
  EXPECT_DOUBLE_EQ(e50.confidence, 0.5);
  EXPECT_DOUBLE_EQ(e51.confidence, 0.5);
  // First damped against 0x61 to 0.28, then against 0x62 to 0.224, although 0.28 is already under
  // the 0.3 limit.
  EXPECT_DOUBLE_EQ(f60.confidence, 0.35 * 0.8 * 0.8);
  EXPECT_DOUBLE_EQ(f61.confidence, 0.5);
  EXPECT_DOUBLE_EQ(f62.confidence, 0.4);
  EXPECT_DOUBLE_EQ(g.confidence, 0.4);
  EXPECT_DOUBLE_EQ(g2.confidence, 0.5);
}

// Two samples of 2100 bytes in 16 blocks of 131 bytes (the last 4 bytes lie in
// no whole block): blocks 0-7 code, 8-15 data.
void AddBlockSample(InductionContext& context, bool with_map) {
  std::vector<uint8_t> payload(2100, 0);
  auto put = [&](uint8_t byte, size_t first, size_t count) {
    for (size_t k = 0; k < count; ++k) payload[first + 7 * k] = byte;
  };
  // Occurrences lie 7 bytes apart, and the data half starts at 8 × 131 = 1048. The shares enclose
  // the limit: 12 of 15 is 80% and is penalized, 7 of 12 is 58% and is not.
  put(0xA9, 1100, 12), put(0xA9, 10, 3);  // 12 of 15 in data
  put(0x4C, 1300, 7), put(0x4C, 200, 5);  // 7 of 12
  put(0xEA, 1500, 10);                    // 10 of 10, but not more than 10
  // If these three were counted, 0xEA would reach 13 occurrences and be penalized.
  payload[2097] = payload[2098] = payload[2099] = 0xEA;  // past the last whole block
  put(0x60, 1700, 20);                    // below 0.15 confidence
  RomSample& sample = AddSample(context, payload);
  if (with_map) {
    sample.block_map.assign(16, 0);
    std::fill(sample.block_map.begin(), sample.block_map.begin() + 8, 1);
    sample.block_count = 16;
  }
}

TEST(RunInductionIteration, RepartitioningClassifiesAndValidatesDataSections) {
  for (bool first_has_map : {true, false}) {
    SCOPED_TRACE(first_has_map);
    auto context = CreateInductionContext();
    // Keeps the operand partitioner out, so the two-byte record 0xA9 reaches the classifier
    // without operands. VariableLengthTablesArePartitionedAgain shows the other path.
    context->is_fixed_length = true;
    AddBlockSample(*context, first_has_map);
    // Two samples are too few for the cross-sample boost, which also runs in iteration 10, so the
    // confidences below change through the data-section check alone.
    AddBlockSample(*context, true);
    OpcodeInfo& a9 = AddOpcode(*context, 0xA9, 2, kCatUnclassified, {0.5});
    OpcodeInfo& jmp = AddOpcode(*context, 0x4C, 3, kCatJump, {0.5});
    OpcodeInfo& nop = AddOpcode(*context, 0xEA, 1, kCatControl, {0.5});
    OpcodeInfo& rts = AddOpcode(*context, 0x60, 1, kCatReturn, {0.14});

    const std::string out = RunCaptured(*context, 10);
    // The first sample decides whether the check runs at all: without its map, the map of the
    // second is not used. The total of 2 is 0xA9 counted once per sample.
    const int penalties = first_has_map ? 2 : 0;
    std::string expected =
        "    [Iter  10] Boosting confidence by cross-sample consistency...\n"
        "    [Iter  10] Confidence boost done in T\n"
        "    [Iter  10] Re-partitioning operands and re-classifying...\n"
        "    [Iter  10] Re-partitioning done in T\n";
    if (penalties) expected += "    [Iter  10] Data-section validation: penalized 2 opcodes\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(a9.category, kCatControl);  // classified without operands
    EXPECT_STREQ(a9.mnemonic, "NOP");
    EXPECT_STREQ(jmp.mnemonic, "JMP");
    // One factor of 0.75 per sample, giving 0.28125.
    EXPECT_DOUBLE_EQ(a9.confidence, penalties ? 0.5 * 0.75 * 0.75 : 0.5);
    EXPECT_DOUBLE_EQ(jmp.confidence, 0.5);
    // The occurrences are judged per sample. Taken together the two samples hold 20 of them, all
    // in data, which would be over the limit of 10.
    EXPECT_DOUBLE_EQ(nop.confidence, 0.5);
    EXPECT_DOUBLE_EQ(rts.confidence, 0.14);
  }
}

TEST(RunInductionIteration, VariableLengthTablesArePartitionedAgain) {
  auto context = CreateInductionContext();
  FillTable(*context, 20);
  // Record 20, behind the twenty fillers. Its second byte is the operand the partitioner has to
  // type.
  AddOpcode(*context, 0xF0, 2, kCatUnclassified);
  const std::string out = RunCaptured(*context, 10);
  EXPECT_NE(out.find("Re-partitioning done in T\n"), std::string::npos);
  // Without samples the one operand byte is typed as a register number, and
  // the re-classification turns the record into a load.
  ASSERT_EQ(context->opcodes[20].operand_count, 1);
  EXPECT_EQ(context->opcodes[20].operands[0].type, kOperandRegister);
  EXPECT_EQ(context->opcodes[20].category, kCatLoadStore);
}

TEST(RunInductionIteration, LowConfidenceDamping) {
  auto context = CreateInductionContext();
  // Damping needs a confidence below 0.15 and fewer than 3 occurrences. The four records vary one
  // condition at a time: 3 occurrences or exactly 0.15 is enough to be left alone.
  OpcodeInfo& rare = AddOpcode(*context, 0x01, 1, kCatJump, {0.1, 2});
  OpcodeInfo& common = AddOpcode(*context, 0x02, 1, kCatJump, {0.1, 3});
  OpcodeInfo& unclassified = AddOpcode(*context, 0x03, 1, kCatUnclassified, {0.1, 0});
  OpcodeInfo& confident = AddOpcode(*context, 0x04, 1, kCatJump, {0.15, 0});
  RunCaptured(*context, 15);
  EXPECT_DOUBLE_EQ(rare.confidence, 0.05);
  EXPECT_STREQ(rare.mnemonic, "unk");
  EXPECT_EQ(rare.category, kCatJump);
  EXPECT_DOUBLE_EQ(common.confidence, 0.1);
  EXPECT_STREQ(common.mnemonic, "op");
  // An unclassified record is halved as well but keeps its mnemonic, whereas the rare jump is
  // renamed and keeps its category.
  EXPECT_DOUBLE_EQ(unclassified.confidence, 0.05);
  EXPECT_STREQ(unclassified.mnemonic, "op");
  EXPECT_DOUBLE_EQ(confident.confidence, 0.15);
}

TEST(RunInductionIteration, PriorReinjectionSaturation) {
  // 181 is the first size over the limit. All 8 weak records are then penalized, not just the one
  // in excess.
  for (int32_t count : {181, 180}) {
    SCOPED_TRACE(count);
    auto context = CreateInductionContext();
    FillTable(*context, count);
    // Weak calls of distinct lengths (no register family); one is still unclassified.
    for (int32_t i = 0; i < 8; ++i) {
      OpcodeInfo& info = context->opcodes[i * 10];
      info.confidence = 0.1;
      info.category = i == 5 ? kCatUnclassified : kCatCall;
      info.length = 10 + i;
    }
    const std::string out = RunCaptured(*context, 20);
    const bool saturated = count > 180;
    EXPECT_EQ(out.find("    [Iter  20] Re-inject saturation: penalized 8 entries\n") != std::string::npos, saturated);
    for (int32_t i = 0; i < 8; ++i) {
      // Saturation is handled after the re-partitioning of the same iteration, so it overwrites
      // the categories and mnemonics which that step has just assigned.
      const OpcodeInfo& info = context->opcodes[i * 10];
      EXPECT_DOUBLE_EQ(info.confidence, saturated ? 0.08 : 0.1);
      // The unclassified record is re-partitioned into an immediate and an
      // address field first, so the classifier makes it a data operation.
      EXPECT_EQ(info.category, saturated ? kCatUnclassified : (i == 5 ? kCatDataProcessing : kCatCall));
      EXPECT_STREQ(info.mnemonic, saturated ? "unk" : (i == 5 ? "MOV" : "CALL"));
    }
    EXPECT_EQ(context->opcodes[1].category, kCatDataProcessing);
  }
}

TEST(RunInductionIteration, FlowPenaltyAndItsFloor) {
  struct Case {
    uint32_t i;
    double flow;
    double before;
    double after;
  };
  // The results fit a subtraction of 0.1 × (0.25 - flow): flow 0.1 costs 0.015 and flow 0.19 costs
  // 0.006. It applies after iteration 5 and only for a flow below 0.2. With flow 0, 0.02 - 0.025
  // would be negative, so the floor of 0.01 takes over; it also lifts a value that was negative
  // before.
  const Case cases[] = {
      {6, 0.1, 0.5, 0.485}, {5, 0.1, 0.5, 0.5},   {6, 0.2, 0.5, 0.5},
      {7, 0.0, 0.02, 0.01}, {9, 0.19, 0.5, 0.494}, {12, 0.05, -1.0, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    auto context = CreateInductionContext();
    FillTable(*context, 2);
    context->flow_continuity = c.flow;
    context->overall_confidence = c.before;
    RunCaptured(*context, c.i);
    EXPECT_NEAR(context->overall_confidence, c.after, 1e-12);
  }
}

TEST(RunInductionIteration, CompletionTest) {
  auto context = CreateInductionContext();
  FillTable(*context, 5);
  context->flow_continuity = 0.6;
  context->iteration_stability.last_count = 4;
  context->iteration_stability.stable_rounds = 9;
  bool ok = false;
  // Iteration 1 runs no step, so the output is empty. The count went from 4 to 5, which clears the
  // nine stable rounds.
  EXPECT_EQ(RunCaptured(*context, 1, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(context->iteration_stability.last_count, 5);
  EXPECT_EQ(context->iteration_stability.stable_rounds, 0);

  context->iteration_stability.stable_rounds = 13;
  // Iteration 16 includes merging, which prints its lines but leaves the opcode count alone, so
  // the round still counts as stable. The output is ignored here.
  RunCaptured(*context, 16, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(context->iteration_stability.stable_rounds, 14);
  // The fifteenth stable round completes the run. The call then returns false, and
  // converged_iterations holds the number of iterations done, 17 + 1.
  EXPECT_EQ(RunCaptured(*context, 17, &ok), "    [Iter  17] Converged! stable=15, flow=60.0%, opcodes=5\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(context->converged_iterations, 18);

  // Stable rounds alone are not enough: with a flow of exactly 0.5 even the sixteenth leaves the
  // run going.
  context->flow_continuity = 0.5;
  RunCaptured(*context, 19, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(context->iteration_stability.stable_rounds, 16);
}

}  // namespace
