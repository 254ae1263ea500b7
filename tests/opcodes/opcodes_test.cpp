/*
 * Tests the way from raw sample bytes to addressing modes: n-gram frequencies feed byte profiles,
 * profiles become opcode candidates and records, the operand partitioner types the operand bytes,
 * and the resulting layouts are clustered into modes. Most stages are called directly with
 * hand-made input, so a limit can be hit exactly without passing through the earlier stages. Where
 * the identifier runs as a whole, RunIdentifier computes the frequencies first and returns the
 * console text. Expected values come from small payloads that can be counted by hand, or from
 * seeded random bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/opcode_builder.h"
#include "opcodes/addressing_mode.h"
#include "opcodes/opcode_identifier.h"
#include "opcodes/operand_partitioner.h"
#include "stats/ngram_frequencies.h"

namespace {

void AddSample(InductionContext& context, std::vector<uint8_t> payload) {
  auto sample = std::make_unique<RomSample>();
  // Both sizes are read before the payload is moved away, since the vector can no longer be relied
  // on afterwards. The position index is built last, when the bytes are in place.
  sample->file_size = payload.size();
  sample->payload_size = payload.size();
  sample->data = std::move(payload);
  BuildBytePositionIndex(*sample);
  context.samples.push_back(std::move(sample));
  // The context holds the number of samples separately from the vector, so both have to be updated
  // together.
  context.sample_count = static_cast<int32_t>(context.samples.size());
}

// A bare record as the partitioner meets it: no category, no confidence.
OpcodeInfo& AddBareOpcode(InductionContext& context, uint8_t byte, int32_t length) {
  return AddOpcode(context, MakeOpcode(byte, length, kCatDataProcessing, {.confidence = 0.0}));
}

// Runs the opcode identifier with its console output captured.
std::string RunIdentifier(InductionContext& context, bool* result = nullptr) {
  // The frequencies must exist before the identifier runs. Their output goes into a capture of its
  // own that is thrown away, so the returned text starts with the identifier's first line.
  testing::internal::CaptureStdout();
  ComputeNgramFrequencies(context);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const bool ok = IdentifyOpcodes(context);
  if (result) *result = ok;
  return testing::internal::GetCapturedStdout();
}

// Payload of 4-byte units: the opcode byte, then the operand bytes, zero-padded.
std::vector<uint8_t> Instructions(uint8_t opcode, const std::vector<std::vector<uint8_t>>& operands) {
  std::vector<uint8_t> bytes;
  for (const auto& operand : operands) {
    bytes.push_back(opcode);
    // Operands of up to three bytes fit a unit. The tests choose opcode bytes that do not occur
    // among the operands or the zero padding, so every unit adds exactly one occurrence.
    bytes.insert(bytes.end(), operand.begin(), operand.end());
    while (bytes.size() % 4) bytes.push_back(0);
  }
  return bytes;
}

}  // namespace

TEST(OpcodeIdentifier, ElbowThresholdPicksTheSharpestBend) {
  ByteProfileTable profiles{};
  // Sorted, the values are 0.5, 0.6, 0.7, 2.5, 2.7, 2.9. The curve bends most at 0.7, where the
  // step grows from 0.1 to 1.8. The shuffled order shows that the byte order of the table does not
  // matter.
  const double h1[] = {2.9, 0.5, 2.5, 0.7, 2.7, 0.6};
  for (int i = 0; i < 6; ++i) {
    profiles[10 + i].freq = 0.001;
    profiles[10 + i].h1 = h1[i];
  }
  profiles[200].freq = 0.0004;  // too rare to join the curve
  profiles[200].h1 = 7.5;
  EXPECT_DOUBLE_EQ(ElbowThreshold(profiles), 0.7);

  // Three points give 2.0. The table with a single candidate in OnlyFillLeavesAnEmptyVariableTable
  // prints the same threshold, although its byte is always followed by itself.
  ByteProfileTable few{};
  for (int i = 0; i < 3; ++i) {
    few[i].freq = 0.5;
    few[i].h1 = 1.0 + i;
  }
  EXPECT_EQ(ElbowThreshold(few), 2.0);
}

TEST(OpcodeIdentifier, ByteProfilesCountEmptySamplesInTheSpread) {
  auto context = CreateInductionContext();
  AddSample(*context, {1, 1, 2, 2});
  AddSample(*context, {1, 3, 3, 3});
  AddSample(*context, {});
  testing::internal::CaptureStdout();
  ComputeNgramFrequencies(*context);
  testing::internal::GetCapturedStdout();
  ByteProfileTable profiles{};
  ByteProfileJob job{context.get(), profiles, 8};
  // Covers all 256 byte values in one direct call, as a single worker would.
  BuildByteProfiles(0, 256, 0, job);

  // Byte 1: per-sample shares 0.5 and 0.25 over three samples (the empty one
  // counts in the mean's divisor only).
  const double mean = 0.75 / 3;
  // The empty sample contributes no squared term, but the sum is still divided by three: (0.0625 +
  // 0) / 3 with a mean of 0.25, so cv is about 0.577.
  const double variance = ((0.5 - mean) * (0.5 - mean) + (0.25 - mean) * (0.25 - mean)) / 3;
  EXPECT_DOUBLE_EQ(profiles[1].cv, std::sqrt(variance) / mean);
  EXPECT_EQ(profiles[1].occ, 3);
  // Each of the three followers occurs once, which gives the entropy of three equal shares.
  EXPECT_DOUBLE_EQ(profiles[1].h1, std::log2(3.0));  // followed by 1, 2 and 3
  EXPECT_EQ(profiles[1].len, 1);
  // A byte that never occurs has a mean of zero, so there is no ratio to form and 999 marks it
  // instead.
  EXPECT_EQ(profiles[9].cv, 999.0);
  EXPECT_EQ(profiles[9].occ, 0);
}

TEST(OpcodeIdentifier, FillByteIsRemovedByTheRepeatFilter) {
  // The seed and the direct use of rng() keep the bytes the same on every platform, since the
  // standard fixes the output of mt19937 but not that of the distributions.
  std::mt19937 rng(3);
  auto context = CreateInductionContext();
  for (int s = 0; s < 3; ++s) {
    std::vector<uint8_t> bytes(8192);
    // The remainder never reaches 255, so 0xFF occurs only in the closing run of 1024 bytes, where
    // it is followed by itself.
    for (size_t i = 0; i < 7168; ++i) bytes[i] = static_cast<uint8_t>(rng() % 255);
    for (size_t i = 7168; i < bytes.size(); ++i) bytes[i] = 0xFF;
    AddSample(*context, bytes);
  }
  bool ok = false;
  const std::string out = RunIdentifier(*context, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(out.find("  Building byte profiles across 3 samples (24576 bytes) with 16 threads...\n"
                     "  Byte profiles built. Analyzing opcode candidates...\n"),
            std::string::npos);
  EXPECT_NE(out.find("(filtered 1 by repeat, "), std::string::npos) << out;
  for (int32_t i = 0; i < context->opcodes.size(); ++i) {
    EXPECT_NE(context->opcodes[i].opcode_bytes[0], 0xFF);
    // Records are stored in ascending byte order, without duplicates.
    if (i > 0) {
      EXPECT_LT(context->opcodes[i - 1].opcode_bytes[0], context->opcodes[i].opcode_bytes[0]);
    }
  }
}

TEST(OpcodeIdentifier, OnlyFillLeavesAnEmptyVariableTable) {
  auto context = CreateInductionContext();
  AddSample(*context, std::vector<uint8_t>(1000, 0));
  bool ok = true;
  const std::string out = RunIdentifier(*context, &ok);
  // An empty table is reported as failure, yet the length model is still filled in with 1, 1 and
  // variable length.
  EXPECT_FALSE(ok);
  EXPECT_EQ(context->opcodes.size(), 0);
  EXPECT_EQ(context->min_instr_len, 1);
  EXPECT_EQ(context->max_instr_len, 1);
  EXPECT_FALSE(context->is_fixed_length);
  EXPECT_NE(out.find("  Elbow threshold: 2.00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Target opcode count: 50 (from 1 candidates)\n  Initial opcode count: 1\n"
                     "  Boosted to 50 opcodes\n"
                     "  After quality filter: 0 opcodes (filtered 1 by repeat, 0 by quality)\n"
                     "  Length distribution: 1-byte=0, 2-byte=0, 3-byte=0\n  Top 20 opcodes by frequency:\n"),
            std::string::npos)
      << out;
}

TEST(OpcodeIdentifier, RecordsAndTopListOrder) {
  std::mt19937 rng(5);
  auto context = CreateInductionContext();
  for (int s = 0; s < 4; ++s) {
    std::vector<uint8_t> bytes(6000);
    // 0x20 gets about 1 in 64 positions on top of its 1 in 200 share, roughly 2% against 0.5% for
    // other values, so it is sure to lead the list.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 64 == 0 ? 0x20 : rng() % 200);
    AddSample(*context, bytes);
  }
  const std::string out = RunIdentifier(*context);
  ASSERT_GT(context->opcodes.size(), 20);
  for (int32_t i = 0; i < context->opcodes.size(); ++i) {
    const OpcodeInfo& info = context->opcodes[i];
    EXPECT_STREQ(info.mnemonic, "op");
    EXPECT_EQ(info.opcode_byte_count, 1);
    // One-byte records are complete at this point. Longer ones carry a single placeholder operand
    // covering the rest of the instruction, 8 bits for length 2 and 16 bits for length 3.
    if (info.length == 1) {
      EXPECT_EQ(info.category, kCatControl);
      EXPECT_EQ(info.operand_count, 0);
      EXPECT_EQ(info.confidence, 0.5);
    } else {
      EXPECT_EQ(info.category, kCatUnclassified);
      EXPECT_EQ(info.operand_count, 1);
      EXPECT_EQ(info.operands[0].type, kOperandUnresolved);
      EXPECT_EQ(info.operands[0].bit_width, info.length == 2 ? 8 : 16);
      EXPECT_STREQ(info.operands[0].name, info.length == 2 ? "imm8" : "addr16");
    }
  }
  // Top list: occurrences descending, byte value ascending among equal counts.
  std::istringstream lines(out.substr(out.find("  Top 20 opcodes by frequency:\n")));
  std::string line;
  std::getline(lines, line);
  int listed = 0;
  unsigned prev_byte = 0;
  int prev_occ = -1;
  while (std::getline(lines, line)) {
    unsigned byte = 0;
    int occ = 0;
    // Fields marked with an asterisk are skipped and not counted, so 2 means that the byte and the
    // occurrence count were both read. A different line after the list would fail here too.
    ASSERT_EQ(std::sscanf(line.c_str(), "    0x%02X: freq=%*f h1=%*f h2=%*f cv=%*f len=%*d occ=%d", &byte, &occ), 2);
    if (listed > 0) {
      EXPECT_LE(occ, prev_occ);
      if (occ == prev_occ) {
        EXPECT_GT(byte, prev_byte);
      }
    }
    prev_byte = byte;
    prev_occ = occ;
    ++listed;
  }
  EXPECT_EQ(listed, 20);
  EXPECT_NE(out.find("    0x20: "), std::string::npos);  // the most frequent byte leads
  // "frequency:" and its line break are 11 characters, so this places the 0x20 line directly below
  // the heading.
  EXPECT_EQ(out.find("    0x20: "), out.find("frequency:\n") + 11);
}

TEST(OpcodeIdentifier, EqualOccurrencesListInTableOrder) {
  // A repeated ramp: every byte value occurs equally often, so all 256 are
  // selected with the same occurrence count and the top list is table order.
  auto context = CreateInductionContext();
  std::vector<uint8_t> ramp(256 * 40);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  AddSample(*context, ramp);
  const std::string out = RunIdentifier(*context);
  ASSERT_EQ(context->opcodes.size(), 256);
  std::string expected = "  Top 20 opcodes by frequency:\n";
  for (int b = 0; b < 20; ++b) {
    char line[96];
    // Each value is 1 in 256, or 0.0039. Its successor is always the same, so the entropies are
    // zero, and with one sample there is no spread.
    std::snprintf(line, sizeof(line), "    0x%02X: freq=0.0039 h1=0.00 h2=0.00 cv=0.00 len=3 occ=40\n", b);
    expected += line;
  }
  EXPECT_EQ(out.substr(out.find("  Top 20")), expected);
}

TEST(OpcodeIdentifier, BoostTakesEqualScoresInByteOrder) {
  // Sixty identical profiles that fail every rule (cv 5): the boost tops the
  // table up to 50 with the lowest byte values among equal scores.
  auto context = CreateInductionContext();
  ByteProfileTable profiles{};
  // The selection gets the profiles without the profiling step, so the test has to give each entry
  // its own byte value.
  for (int b = 0; b < 256; ++b) profiles[b].byte = static_cast<uint8_t>(b);
  for (int i = 0; i < 60; ++i) {
    ByteProfile& p = profiles[3 * i];
    p.freq = 0.002;
    p.h1 = 5.0;
    p.h2 = 5.0;
    p.cv = 5.0;
    p.occ = 100;
  }
  testing::internal::CaptureStdout();
  SelectOpcodeCandidates(*context, profiles);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Elbow threshold: 5.00\n  Target opcode count: 50 (from 60 candidates)\n  Initial opcode count: 0\n"
            "  Boosted to 50 opcodes\n  After quality filter: 50 opcodes (filtered 0 by repeat, 0 by quality)\n");
  // The chosen bytes are 0, 3, up to 147; the ten from 150 to 177 stay out.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(profiles[3 * i].candidate, i < 50) << 3 * i;
}

TEST(OperandPartitioner, ProbeCountsOperandBytesOfMultiByteOpcodes) {
  auto context = CreateInductionContext();
  AddBareOpcode(*context, 0xAA, 2);
  AddBareOpcode(*context, 0x01, 1);
  // 0xAA is followed by four different bytes, each once, hence 2 bits of entropy. The last 0xAA
  // has nothing behind it. 0x01 is one byte long, so the 0xAA after it is no operand; counting it
  // would raise the variety to 5.
  AddSample(*context, {0xAA, 0x01, 0xAA, 0x02, 0xAA, 0x03, 0xAA, 0x04, 0xAA});
  const OperandProbe probe = ProbeOperandBytes(*context, 1);
  EXPECT_EQ(probe.variety, 4);
  EXPECT_DOUBLE_EQ(probe.entropy, 2.0);
}

namespace {

// 22 of 40 operands small and 14 of 40 distinct: both ratios pass only in
// single precision (0.55f > 0.55 and 0.35f < 0.35).
std::vector<std::vector<uint8_t>> BorderlineByteOperands() {
  // Seven values per list, so cycling through them 22 and 18 times touches all 14. In double
  // precision both ratios would land exactly on their limits and pass neither.
  const int8_t small[] = {1, -1, 2, -2, 3, -3, 4};
  const int8_t large[] = {40, -40, 50, -50, 60, -60, 70};
  std::vector<std::vector<uint8_t>> operands;
  for (int i = 0; i < 22; ++i) operands.push_back({static_cast<uint8_t>(small[i % 7])});
  for (int i = 0; i < 18; ++i) operands.push_back({static_cast<uint8_t>(large[i % 7])});
  return operands;
}

std::vector<std::vector<uint8_t>> Repeated(std::vector<int8_t> values, int count) {
  std::vector<std::vector<uint8_t>> operands;
  for (int i = 0; i < count; ++i) operands.push_back({static_cast<uint8_t>(values[i % values.size()])});
  return operands;
}

std::vector<std::vector<uint8_t>> WordOperands(int16_t edge, int near_extra, int far_each) {
  std::vector<std::vector<uint8_t>> operands;
  auto add = [&](int16_t v, int times) {
    for (int i = 0; i < times; ++i) {
      // Low byte first: 512 is stored as 00 02 and -512 as 00 FE.
      operands.push_back({static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)});
    }
  };
  // With 5 and 5 the list has 21 words, and the edge value settles the majority. If it is near, 11
  // of 21 are near and the operand is relative; if it is far, 10 of 21 are not enough and it stays
  // an address.
  add(edge, 1);
  add(100, near_extra);
  add(-100, near_extra);
  add(5000, far_each);
  add(-5000, far_each);
  return operands;
}

}  // namespace

TEST(OperandPartitioner, OperandTypingThresholds) {
  // Variety and entropy are given to the job directly rather than probed, so the limits can be met
  // exactly. A variety of 9 or an entropy of 3.0 is enough on its own to open the typing of byte
  // operands; 8 with 2.99 makes them registers. The word cases pass zero for both, as 16-bit
  // operands do not depend on them.
  const struct {
    const char* label;
    int32_t length;
    std::vector<std::vector<uint8_t>> operands;
    bool trailing_opcode;  // an occurrence with no room for its operand
    int32_t variety;
    double entropy;
    int32_t type;
    const char* name;
    double confidence;
    int32_t width;
  } cases[] = {
      {"single-precision ratios", 2, BorderlineByteOperands(), false, 9, 0.0, kOperandRelative, "rel8", 0.55, 8},
      {"entropy alone opens typing", 2, BorderlineByteOperands(), false, 8, 3.0, kOperandRelative, "rel8", 0.55, 8},
      {"low variety means registers", 2, BorderlineByteOperands(), false, 8, 2.99, kOperandRegister, "R", 0.6, 8},
      {"non-negative operands", 2, Repeated({1, 2, 3, 0}, 40), false, 9, 4.0, kOperandImmediate, "#imm8", 0.5, 8},
      {"20 occurrences", 2, Repeated({1, -1, 2, -2}, 20), true, 9, 4.0, kOperandImmediate, "#imm8", 0.5, 8},
      {"21 occurrences", 2, Repeated({1, -1, 2, -2}, 21), false, 9, 4.0, kOperandRelative, "rel8", 0.55, 8},
      {"+512 is near", 3, WordOperands(512, 5, 5), false, 0, 0.0, kOperandRelative, "rel16", 0.5, 16},
      {"-512 is near", 3, WordOperands(-512, 5, 5), false, 0, 0.0, kOperandRelative, "rel16", 0.5, 16},
      {"+513 is far", 3, WordOperands(513, 5, 5), false, 0, 0.0, kOperandAddress, "addr16", 0.5, 16},
      {"-513 is far", 3, WordOperands(-513, 5, 5), false, 0, 0.0, kOperandAddress, "addr16", 0.5, 16},
      {"20 words", 3, WordOperands(512, 5, 4) /* 19 */, true, 0, 0.0, kOperandAddress, "addr16", 0.5, 16},
  };
  for (const auto& c : cases) {
    auto context = CreateInductionContext();
    const uint8_t opcode = c.length == 2 ? 0xAA : 0xBB;
    OpcodeInfo& info = AddBareOpcode(*context, opcode, c.length);
    std::vector<uint8_t> bytes = Instructions(opcode, c.operands);
    if (c.trailing_opcode) {  // the operand would reach past the payload end
      // One byte is missing in either length: nothing follows a two-byte opcode, and a single byte
      // follows a three-byte one. In the 20-occurrence case, counting this one would make 21 and
      // turn the result into rel8.
      bytes.push_back(opcode);
      bytes.insert(bytes.end(), c.length - 2, 0x01);
    }
    AddSample(*context, bytes);
    OperandJob job;
    job.context = context.get();
    job.operand_variety = c.variety;
    job.operand_entropy = c.entropy;
    // Processes just record 0, the half-open range from 0 to 1.
    PartitionOperands(0, 1, 0, job);
    EXPECT_EQ(info.operand_count, 1) << c.label;
    EXPECT_EQ(info.operands[0].type, c.type) << c.label;
    EXPECT_STREQ(info.operands[0].name, c.name) << c.label;
    EXPECT_EQ(info.operands[0].confidence, c.confidence) << c.label;
    // The operand starts right behind the single opcode byte.
    EXPECT_EQ(info.operands[0].bit_offset, 8) << c.label;
    EXPECT_EQ(info.operands[0].bit_width, c.width) << c.label;
  }
}

TEST(OperandPartitioner, FixedLayoutsAndProgressLines) {
  auto context = CreateInductionContext();
  AddSample(*context, std::vector<uint8_t>(64, 0));
  OpcodeInfo& single = AddBareOpcode(*context, 0x01, 1);
  single.operand_count = 1;
  SetText(single.operands[0].name, "keep");
  OpcodeInfo& wide = AddBareOpcode(*context, 0x02, 6);
  OpcodeInfo& broken = AddBareOpcode(*context, 0x03, 0);
  // A length of zero gives no operand bytes to work on. The record is left as it is, with its
  // count of 3, but still counts as processed.
  broken.operand_count = 3;
  // 23 one-byte records bring the table to 26, enough for progress lines at 10 and 20 but not at
  // 30.
  for (int b = 4; b <= 26; ++b) AddBareOpcode(*context, static_cast<uint8_t>(b), 1);
  ASSERT_EQ(context->opcodes.size(), 26);

  OperandJob job;
  job.context = context.get();
  job.progress = true;
  testing::internal::CaptureStdout();
  PartitionOperands(0, context->opcodes.size(), 3, job);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "    [Operand] Processing 10/26 (thread 3)\n    [Operand] Processing 20/26 (thread 3)\n");
  EXPECT_EQ(job.processed.load(), 26);

  // Only the count is cleared for a one-byte instruction. The old operand entry stays behind it,
  // so readers must go by operand_count.
  EXPECT_EQ(single.operand_count, 0);
  EXPECT_STREQ(single.operands[0].name, "keep");
  EXPECT_EQ(broken.operand_count, 3);
  // Long instructions get a fixed pair of fields whatever the samples hold: an immediate, then a
  // 16-bit address from bit 16 on with the lower confidence 0.4.
  ASSERT_EQ(wide.operand_count, 2);
  EXPECT_EQ(wide.operands[0].type, kOperandImmediate);
  EXPECT_STREQ(wide.operands[0].name, "#imm8");
  EXPECT_EQ(wide.operands[1].type, kOperandAddress);
  EXPECT_EQ(wide.operands[1].bit_offset, 16);
  EXPECT_EQ(wide.operands[1].bit_width, 16);
  EXPECT_EQ(wide.operands[1].confidence, 0.4);
}

namespace {

OpcodeInfo& AddLayout(InductionContext& context, int32_t length, std::vector<std::pair<int32_t, int32_t>> fields) {
  // The current table size serves as the opcode byte, so records stay distinct as long as a table
  // has at most 256 of them.
  OpcodeInfo& info = AddBareOpcode(context, static_cast<uint8_t>(context.opcodes.size()), length);
  info.operand_count = static_cast<int32_t>(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) {
    info.operands[f].type = fields[f].first;
    info.operands[f].bit_width = fields[f].second;
  }
  return info;
}

std::vector<std::pair<std::string, std::string>> Modes(const InductionContext& context) {
  std::vector<std::pair<std::string, std::string>> modes;
  // Reads only the first addr_mode_count entries and copies them into strings, so the result does
  // not change when the modes are built again.
  for (int32_t m = 0; m < context.addr_mode_count; ++m) {
    modes.emplace_back(context.addr_mode_names[m], context.addr_mode_syntax[m]);
  }
  return modes;
}

}  // namespace

TEST(AddressingMode, LayoutsClusterIntoNamedModes) {
  auto context = CreateInductionContext();
  AddLayout(*context, 1, {});
  AddLayout(*context, 3, {{kOperandAddress, 8}});
  AddLayout(*context, 2, {{kOperandImmediate, 8}});
  AddLayout(*context, 3, {{kOperandAddress, 16}});
  AddLayout(*context, 2, {{kOperandUnresolved, 8}});
  AddLayout(*context, 4, {{kOperandImmediate, 8}, {kOperandAddress, 16}});
  AddLayout(*context, 2, {{kOperandImmediate, 8}});
  AddLayout(*context, 2, {{kOperandRelative, 8}});

  // Eight layouts give six modes, in order of first appearance. The second immediate joins the
  // first, and the 16-bit address adds no mode, so Absolute keeps the addr8 of the record seen
  // before it. A differing type alone does separate: Unknown and Immediate are otherwise alike.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Implied", "--"},       {"Absolute", "addr8"}, {"Immediate", "#imm"},
      {"Unknown", "?"},        {"Immediate+Absolute", "#imm, addr16"}, {"PC-Relative", "rel"},
  };
  ASSERT_TRUE(InduceAddressingModes(*context));
  EXPECT_EQ(Modes(*context), expected);
  ASSERT_TRUE(InduceAddressingModes(*context));  // rebuilt, not appended
  EXPECT_EQ(Modes(*context), expected);

  // Starts as an exact match for the immediate record, then drifts one property at a time. The
  // mismatches add up: 15 for width and type together, 15 for one more operand, 20 for a byte of
  // length and 50 for a second opcode byte, 100 in all.
  LayoutSignature signature{1, 2, 1, {kOperandImmediate}, {8}, 1, 0};
  const OpcodeInfo& imm = context->opcodes[2];
  EXPECT_EQ(LayoutDistance(signature, imm), 0.0);
  signature.widths[0] = 16;
  signature.types[0] = kOperandAddress;
  EXPECT_EQ(LayoutDistance(signature, imm), 15.0);
  signature.operand_count = 2;
  EXPECT_EQ(LayoutDistance(signature, imm), 30.0);
  signature.length = 3;
  EXPECT_EQ(LayoutDistance(signature, imm), 50.0);
  signature.opcode_byte_count = 2;
  EXPECT_EQ(LayoutDistance(signature, imm), 100.0);
}

TEST(AddressingMode, FallbackCapAndLongNames) {
  // Records whose operand count names no layout leave no mode: the standard
  // list stands in.
  auto unnamed = CreateInductionContext();
  // Negative operand counts match none of the layouts that can be named.
  for (int b = 0; b < 3; ++b) AddBareOpcode(*unnamed, static_cast<uint8_t>(b), 1).operand_count = -1 - b;
  ASSERT_TRUE(InduceAddressingModes(*unnamed));
  const std::vector<std::pair<std::string, std::string>> standard = {
      {"Implied", "--"},  {"Register", "R"},          {"Immediate", "#imm"}, {"Absolute", "addr"},
      {"Register Indirect", "[R]"}, {"Indexed", "[R+off]"}, {"PC-Relative", "rel"},
  };
  EXPECT_EQ(Modes(*unnamed), standard);

  auto none = CreateInductionContext();
  // An empty table fails outright and does not get the standard list.
  EXPECT_FALSE(InduceAddressingModes(*none));

  auto many = CreateInductionContext();
  for (int a = 0; a < 7; ++a) {
    // Seven types in two positions make 49 different layouts, well over the 32 modes that are
    // kept. Type 0 reads as a register and type 1 as an immediate, which fixes the first two
    // entries.
    for (int b = 0; b < 7; ++b) AddLayout(*many, 3, {{a, 8}, {b, 8}});
  }
  AddLayout(*many, 5, {{3, 8}, {3, 8}, {3, 8}, {3, 8}});
  ASSERT_TRUE(InduceAddressingModes(*many));
  ASSERT_EQ(many->addr_mode_count, 32);
  EXPECT_STREQ(many->addr_mode_names[0], "Register+Register");
  EXPECT_STREQ(many->addr_mode_syntax[1], "R, #imm");

  auto long_names = CreateInductionContext();
  AddLayout(*long_names, 5, {{3, 8}, {3, 8}, {3, 8}, {3, 8}});
  ASSERT_TRUE(InduceAddressingModes(*long_names));
  // Four times "Register Indirect" joined by plus signs would be 71 characters. The name is cut
  // after 63, in the middle of the last part, while the shorter syntax text fits whole.
  EXPECT_STREQ(long_names->addr_mode_names[0], "Register Indirect+Register Indirect+Register Indirect+Register ");
  EXPECT_STREQ(long_names->addr_mode_syntax[0], "[R], [R], [R], [R]");
}
