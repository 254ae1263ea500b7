// The evidence engine on generated instruction sets and programs, whose truth
// is known by construction.

#include "evidence/evidence_engine.h"

#include <gtest/gtest.h>

#include <random>

#include "evidence/apply_model.h"
#include "evidence/truth_table.h"
#include "isa_generator.h"

namespace {

struct GeneratedCase {
  uint32_t seed;
  int32_t prefixes;
  int32_t images;
  double data_share;
  // What the engine must reach on this set. The aim on every set is the
  // target below with every load address right; a set the engine does not
  // reach yet is held at what it reaches today, so that a change can only
  // move it up.
  double min_set_f1;
  double min_length;
  double min_flow;
  int32_t min_bases_right;
  uint32_t image_size = gen::Options{}.image_size;
  int32_t field_bits = 0;
  int32_t idioms = 0;
  int32_t condition_bits = 0;
  int32_t handlers = 0;
};

// The aim on every generated set.
constexpr double kTargetSetF1 = 0.95;
constexpr double kTargetLength = 0.95;
constexpr double kTargetFlow = 0.85;

// Several sets: with and without prefix bytes, few and more images, more or
// less data between the functions. The byte order is drawn from the seed.
const GeneratedCase kCases[] = {
    {1, 0, 6, 0.4, kTargetSetF1, kTargetLength, kTargetFlow, 6},
    {2, 1, 6, 0.4, kTargetSetF1, kTargetLength, kTargetFlow, 6},
    // Two prefix bytes: the first fits merge instructions until the branch
    // targets show where instructions start.
    {3, 2, 8, 0.3, kTargetSetF1, kTargetLength, kTargetFlow, 8},
    // Half data: found through the content classes; the call through what
    // precedes its targets.
    {4, 1, 4, 0.5, kTargetSetF1, kTargetLength, kTargetFlow, 4},
    // Six tenths data: found only on a content class, with the operand bytes
    // of 4-byte instructions in the shorter roles (in roles of their own, a
    // compare and its branch fit as one instruction). Two of the ten images
    // are placed only once their code map keeps their data out of the vote.
    {5, 0, 10, 0.6, kTargetSetF1, kTargetLength, kTargetFlow, 10},
    {6, 1, 6, 0.4, kTargetSetF1, kTargetLength, kTargetFlow, 6},
    // Six tenths data with big-endian addresses: no fit shows any control
    // flow until the fits on the content classes are searched further.
    {103, 1, 7, 0.6, kTargetSetF1, kTargetLength, kTargetFlow, 7},
    // Half data in four images: the first fits show only a trace of control
    // flow, which is not taken for a reading of the code.
    {150, 0, 4, 0.5, kTargetSetF1, kTargetLength, kTargetFlow, 4},
    // Two prefix bytes and four tenths data: the fits on the content classes
    // show control flow, but none clearly, until they are searched further.
    {161, 2, 5, 0.4, kTargetSetF1, kTargetLength, kTargetFlow, 5},
    // Two prefix bytes and six tenths data: a first decoding out of step
    // after the data misses the call's targets, and fewer than half of them
    // follow the return, yet far more than the return's share of all starts:
    // the call is found by what precedes its targets.
    {107, 2, 6, 0.6, kTargetSetF1, kTargetLength, kTargetFlow, 6},
    // Two prefix bytes: the branch targets of the first round, on all
    // content, give a frequent 4-byte opcode one byte, and the branches its
    // operand bytes then decode to confirm it; the refit with that
    // correction free reads it right.
    {209, 2, 8, 0.4, kTargetSetF1, kTargetLength, kTargetFlow, 8},
    // Eight images of 1 KiB, too little content to be split into classes:
    // no fit shows clear control flow until the fits on all content are
    // searched further. Rare opcodes the code map does not reach are missed.
    {104, 2, 8, 0.3, 0.94, kTargetLength, kTargetFlow, 8, 1024},
    // Lengths that follow a 3-bit opcode field, and three idioms (one-byte
    // pairs always written together): the last refit starts from the field's
    // lengths and is kept.
    {105, 0, 4, 0.4, kTargetSetF1, kTargetLength, kTargetFlow, 4, gen::Options{}.image_size, 3, 3},
    // The same with six tenths data: an idiom the fit reads as one
    // instruction is split to its field group's length at the last step,
    // and the images traced again with the final lengths no longer run into
    // the data that gave the opcode set seven false members (set F1 0.957
    // without).
    {111, 0, 5, 0.6, 0.97, kTargetLength, kTargetFlow, 5, gen::Options{}.image_size, 3, 3},
    // Branches in families over a 3-bit condition field, the last conditions
    // rare, and two interrupt handlers per image named by a vector table:
    // the rare conditions are family members, the fit reads the first
    // handler's return as one instruction with the second handler's first
    // bytes until the vector tables refute it, and the handlers' return is a
    // return though no function entry follows it.
    {4, 1, 4, 0.5, kTargetSetF1, kTargetLength, kTargetFlow, 4, gen::Options{}.image_size, 0, 0, 3, 2},
    // Three interrupt handlers per image: the vector table holds four words,
    // one more than a table is first read with. The fit reads each handler's
    // return as one instruction with the next handler's first bytes, so of
    // the last three words only the entry names a start; the fourth, the
    // first handler after fill, does too, and with it the table shows where
    // the return ends.
    {108, 0, 7, 0.3, kTargetSetF1, kTargetLength, kTargetFlow, 7, gen::Options{}.image_size, 0, 0, 0, 3},
    // Branches in families over a 3-bit condition field: every branch is
    // found, a rare condition among them, though some of its targets lie in
    // code the map reaches only once it is known (after a jump or a return).
    {1, 0, 6, 0.4, kTargetSetF1, kTargetLength, 1.0, 6, gen::Options{}.image_size, 0, 0, 3, 0},
};

class GeneratedSets : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedSets, InducesOpcodesLengthsAndControlFlow) {
  const GeneratedCase& c = GetParam();
  gen::Options options;
  options.prefixes = c.prefixes;
  options.images = c.images;
  options.data_share = c.data_share;
  options.image_size = c.image_size;
  options.field_bits = c.field_bits;
  options.idioms = c.idioms;
  options.condition_bits = c.condition_bits;
  options.handlers = c.handlers;
  const gen::Corpus corpus = gen::RandomCorpus(c.seed, options);
  auto context = gen::ContextOf(corpus);
  const EvidenceModel model = InduceEvidenceModel(*context);
  ApplyEvidenceModel(model, *context);
  const Scorecard card = ScoreOpcodeTable(context->opcodes, gen::TruthOf(corpus));
  SCOPED_TRACE(FormatScorecard(card));
  EXPECT_GE(card.opcode_set.f1, c.min_set_f1);
  EXPECT_GE(card.length_accuracy, c.min_length);
  EXPECT_GE(card.flow_mean_f1, c.min_flow);
  int32_t bases_right = 0;
  for (size_t i = 0; i < corpus.images.size(); ++i) bases_right += model.samples[i].load_address == corpus.load_addresses[i];
  EXPECT_GE(bases_right, c.min_bases_right);
  if (corpus.isa.interrupt_return >= 0) {
    EXPECT_EQ(model.opcodes[static_cast<size_t>(corpus.isa.interrupt_return)].flow, FlowClass::kReturn);
  }
  // Where control flow is found, the byte order of its operands is known.
  if (c.min_flow > 0.0) {
    EXPECT_EQ(model.big_endian, corpus.isa.big_endian);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedSets, ::testing::ValuesIn(kCases), [](const auto& info) {
  return "seed" + std::to_string(info.param.seed) + (info.param.field_bits > 0 ? "_field" : "") +
         (info.param.handlers > 0 ? "_handlers" : info.param.condition_bits > 0 ? "_conditions" : "");
});

}  // namespace

namespace {

// The engine on a corpus whose images are ContextOf's: its opcode table,
// scored against truth, must meet the targets. Returns the model.
EvidenceModel InducedMeetingTargets(const gen::Corpus& corpus, const TruthTable& truth) {
  auto context = gen::ContextOf(corpus);
  EvidenceModel model = InduceEvidenceModel(*context);
  ApplyEvidenceModel(model, *context);
  const Scorecard card = ScoreOpcodeTable(context->opcodes, truth);
  SCOPED_TRACE(FormatScorecard(card));
  EXPECT_GE(card.opcode_set.f1, kTargetSetF1);
  EXPECT_GE(card.length_accuracy, kTargetLength);
  EXPECT_GE(card.flow_mean_f1, kTargetFlow);
  return model;
}

// A set with one prefix byte whose second bytes select instructions of
// different lengths: the prefix is found, its table recovered for every
// second byte it is seen with, and no other byte is taken for a prefix.
TEST(EvidenceEngine, RecoversAPrefixTable) {
  gen::Options options;
  options.prefixes = 1;
  options.images = 8;
  options.data_share = 0.3;
  const gen::Corpus corpus = gen::RandomCorpus(104, options);
  const EvidenceModel model = InduceEvidenceModel(*gen::ContextOf(corpus));
  const uint8_t prefix = corpus.isa.prefixes[0];
  for (int x = 0; x < 256; ++x) EXPECT_EQ(model.opcodes[static_cast<size_t>(x)].is_prefix, x == prefix) << x;
  const OpcodeEvidence& op = model.opcodes[prefix];
  int32_t seen = 0;
  for (int y = 0; y < 256; ++y) {
    const uint8_t found = op.prefix_lengths[static_cast<size_t>(y)];
    if (found == 0) continue;
    ++seen;
    EXPECT_EQ(found, corpus.isa.ops[prefix].second[static_cast<size_t>(y)]) << "second byte " << y;
  }
  EXPECT_GE(seen, 12);
}

TEST(EvidenceEngine, SameInputSameModel) {
  gen::Options options;
  options.images = 4;
  const gen::Corpus corpus = gen::RandomCorpus(11, options);
  auto first = gen::ContextOf(corpus);
  auto second = gen::ContextOf(corpus);
  const EvidenceModel a = InduceEvidenceModel(*first);
  const EvidenceModel b = InduceEvidenceModel(*second);
  for (int x = 0; x < 256; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(a.opcodes[x].in_set, b.opcodes[x].in_set);
    EXPECT_EQ(a.opcodes[x].length, b.opcodes[x].length);
    EXPECT_EQ(a.opcodes[x].flow, b.opcodes[x].flow);
    EXPECT_EQ(a.opcodes[x].confidence, b.opcodes[x].confidence);
  }
  ASSERT_EQ(a.samples.size(), b.samples.size());
  for (size_t s = 0; s < a.samples.size(); ++s) {
    EXPECT_EQ(a.samples[s].load_address, b.samples[s].load_address);
    EXPECT_EQ(a.samples[s].code_bytes, b.samples[s].code_bytes);
  }
}

// A corpus of one image too large to analyse whole (a large ROM): the rounds
// read its first part, and the model is the one that part alone gives.
TEST(EvidenceEngine, AnImageLargerThanTheBudgetIsAnalysedByItsStart) {
  gen::Options options;
  options.images = 1;
  options.data_share = 0.3;
  const gen::Corpus program = gen::RandomCorpus(1, options);
  gen::Corpus large = program;
  large.images[0].clear();
  while (large.images[0].size() < (3u << 19))
    large.images[0].insert(large.images[0].end(), program.images[0].begin(), program.images[0].end());
  gen::Corpus start = large;
  start.images[0].resize(384 * 1024);  // what the rounds read of a larger image
  const EvidenceModel whole = InduceEvidenceModel(*gen::ContextOf(large));
  const EvidenceModel part = InduceEvidenceModel(*gen::ContextOf(start));
  int32_t transfers = 0;
  for (int x = 0; x < 256; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(whole.opcodes[x].length, part.opcodes[x].length);
    EXPECT_EQ(whole.opcodes[x].flow, part.opcodes[x].flow);
    transfers += whole.opcodes[x].flow != FlowClass::kNone;
  }
  EXPECT_GE(transfers, 3);
}

// Banked images: each bank of an image is mapped at an address of its own (a
// cartridge switches banks into one window, or has one fixed bank and one
// switched), in 16 KiB banks or in smaller ones, where a 16 KiB chunk holds
// banks mapped apart. Here every bank is a generated program at its own load
// address; each bank must be placed at that address, and the instruction set
// found as in flat images.
TEST(EvidenceEngine, PlacesEachBankOfABankedImage) {
  constexpr size_t kBanks = 4;
  for (const uint32_t bank_size : {16u * 1024, 8u * 1024, 4u * 1024}) {
    SCOPED_TRACE(bank_size);
    gen::Options options;
    options.images = 3 * static_cast<int32_t>(kBanks);
    options.image_size = bank_size;
    options.data_share = 0.4;
    const gen::Corpus programs = gen::RandomCorpus(2, options);
    gen::Corpus banked = programs;
    banked.images.clear();
    banked.entries.clear();
    banked.load_addresses.clear();
    for (size_t first = 0; first < programs.images.size(); first += kBanks) {
      std::vector<uint8_t> image;
      for (size_t b = first; b < first + kBanks; ++b) {
        image.insert(image.end(), programs.images[b].begin(), programs.images[b].end());
        image.resize(image.size() + bank_size - programs.images[b].size(), 0xFF);
      }
      banked.images.push_back(std::move(image));
      banked.entries.push_back(programs.entries[first]);
      banked.load_addresses.push_back(programs.load_addresses[first]);
    }
    const EvidenceModel model = InducedMeetingTargets(banked, gen::TruthOf(programs));
    ASSERT_EQ(model.samples.size(), banked.images.size());
    for (size_t s = 0; s < banked.images.size(); ++s) {
      SCOPED_TRACE(s);
      const SampleEvidence& sample = model.samples[s];
      ASSERT_TRUE(sample.banked);
      EXPECT_EQ(sample.bank_size, bank_size);
      ASSERT_EQ(sample.bank_addresses.size(), kBanks);
      for (size_t b = 0; b < kBanks; ++b)
        EXPECT_EQ(sample.bank_addresses[b], programs.load_addresses[s * kBanks + b]) << "bank " << b;
    }
  }
}

// Banks switched into one window, as most cartridges switch them: the first
// bank at the load address and every other one at the window right after it,
// or the last bank fixed right after the window all the others share. Each
// bank must be placed at its address: in three banks also where the third
// adds too little to the whole for the banks to win by their total alone,
// and in eight (an image twice the address space) also the banks whose own
// words place them too weakly.
TEST(EvidenceEngine, PlacesTheBanksOfOneSwitchedWindow) {
  constexpr uint32_t kBank = 16 * 1024;
  struct Case {
    int32_t banks;
    bool fixed_last;
    uint32_t seed;
    int32_t images, prefixes;
    double data_share;
  };
  for (const Case& c : {Case{3, false, 1, 6, 0, 0.4}, Case{8, false, 1, 6, 0, 0.4}, Case{8, true, 134, 8, 2, 0.5}}) {
    SCOPED_TRACE(testing::Message() << c.banks << " banks, seed " << c.seed << (c.fixed_last ? ", last fixed" : ""));
    gen::Options options;
    options.images = c.images;
    options.banks = c.banks;
    options.fixed_last = c.fixed_last;
    options.image_size = static_cast<uint32_t>(c.banks) * kBank;
    options.data_share = c.data_share;
    options.prefixes = c.prefixes;
    const gen::Corpus corpus = gen::RandomCorpus(c.seed, options);
    const EvidenceModel model = InducedMeetingTargets(corpus, gen::TruthOf(corpus));
    ASSERT_EQ(model.samples.size(), corpus.images.size());
    for (size_t s = 0; s < corpus.images.size(); ++s) {
      SCOPED_TRACE(s);
      const SampleEvidence& sample = model.samples[s];
      ASSERT_TRUE(sample.banked);
      EXPECT_EQ(sample.bank_size, kBank);
      EXPECT_EQ(sample.bank_addresses, corpus.bank_addresses[s]);
    }
  }
}

// A 16 KiB image seen in a 32 KiB window twice (its address lines ignore the
// top bit): its code calls functions at either copy. Half the calls of each
// image here name the upper copy; the image must be placed at its own
// address, mirrored, with the call still found.
TEST(EvidenceEngine, PlacesAMirroredImage) {
  constexpr uint32_t kHalf = 16 * 1024;
  gen::Options options;
  options.images = 4;
  options.image_size = kHalf;
  options.data_share = 0.4;
  options.prefixes = 0;
  gen::Corpus corpus;
  uint32_t seed = 1;
  // A set whose images all leave room for the copy above them.
  for (;; ++seed) {
    corpus = gen::RandomCorpus(seed, options);
    bool room = true;
    for (uint32_t a : corpus.load_addresses) room = room && a + 2 * kHalf <= 0x10000;
    if (room) break;
  }
  const gen::Opcode& call = corpus.isa.ops[corpus.isa.call];
  ASSERT_EQ(call.operand, OperandKind::kAbsolute);
  int64_t moved = 0;
  for (size_t s = 0; s < corpus.images.size(); ++s) {
    std::vector<uint8_t>& image = corpus.images[s];
    const std::vector<uint8_t>& code = corpus.code[s];
    bool upper = false;
    for (uint32_t i = 0; i < image.size();) {
      if (!code[i]) {
        ++i;
        continue;
      }
      // i starts an instruction: code runs begin with a function.
      const uint8_t x = image[i];
      if (x == corpus.isa.call && (upper = !upper)) {
        uint8_t* field = &image[i + static_cast<uint32_t>(call.operand_offset)];
        field[corpus.isa.big_endian ? 0 : 1] += kHalf >> 8;
        ++moved;
      }
      i += static_cast<uint32_t>(corpus.isa.ops[x].length);
    }
  }
  ASSERT_GT(moved, 100);
  auto context = gen::ContextOf(corpus);
  const EvidenceModel model = InduceEvidenceModel(*context);
  EXPECT_EQ(model.opcodes[corpus.isa.call].flow, FlowClass::kCall);
  ASSERT_EQ(model.samples.size(), corpus.images.size());
  for (size_t s = 0; s < corpus.images.size(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(model.samples[s].load_address, corpus.load_addresses[s]);
    EXPECT_TRUE(model.samples[s].mirrored);
  }
}

// A container whose header is part of the ROM (it sits at a fixed place in
// the cartridge's address space, and the loader cuts it off the payload):
// the payload's address is the ROM's plus the header's size, off every 4 KiB
// boundary, and banks begin at the ROM's own 16 KiB boundaries. Each image
// here is two generated 16 KiB programs, the first bank's first bytes taken
// for the header; both banks must be placed and the calls found.
TEST(EvidenceEngine, PlacesAPayloadBehindAHeaderTheRomHolds) {
  constexpr uint32_t kBank = 16 * 1024;
  constexpr int32_t kHeader = 336;
  gen::Options options;
  options.images = 8;
  options.image_size = kBank;
  options.data_share = 0.4;
  const gen::Corpus programs = gen::RandomCorpus(6, options);
  auto context = CreateInductionContext();
  for (size_t first = 0; first < programs.images.size(); first += 2) {
    auto sample = std::make_unique<RomSample>();
    for (size_t b = first; b < first + 2; ++b) {
      sample->data.insert(sample->data.end(), programs.images[b].begin(), programs.images[b].end());
      sample->data.resize((b - first + 1) * kBank, 0xFF);
    }
    sample->file_size = sample->data.size();
    sample->payload_offset = kHeader;
    sample->mapped_header = kHeader;
    sample->payload_size = sample->file_size - kHeader;
    sample->entry_count = 0;
    CountPayloadBytes(*sample);
    context->samples.push_back(std::move(sample));
    ++context->sample_count;
  }
  const EvidenceModel model = InduceEvidenceModel(*context);
  ApplyEvidenceModel(model, *context);
  const Scorecard card = ScoreOpcodeTable(context->opcodes, gen::TruthOf(programs));
  SCOPED_TRACE(FormatScorecard(card));
  EXPECT_GE(card.flow_mean_f1, kTargetFlow);
  ASSERT_EQ(model.samples.size(), programs.images.size() / 2);
  for (size_t s = 0; s < model.samples.size(); ++s) {
    SCOPED_TRACE(s);
    const SampleEvidence& sample = model.samples[s];
    EXPECT_EQ(sample.load_address, programs.load_addresses[2 * s] + kHeader);
    EXPECT_EQ(sample.mapped_header, static_cast<uint32_t>(kHeader));
    ASSERT_TRUE(sample.banked);
    ASSERT_EQ(sample.bank_addresses.size(), 2u);
    EXPECT_EQ(sample.bank_addresses[0], programs.load_addresses[2 * s]);
    EXPECT_EQ(sample.bank_addresses[1], programs.load_addresses[2 * s + 1]);
    for (const CodeRegion& r : sample.code) EXPECT_LE(r.end, context->samples[s]->payload_size);
  }
}

// Random bytes hold no control flow. The fits test every opcode's operand
// fields and find a transfer at the claim threshold now and then (here on the
// evenly spread bytes, as compressed data is, which are then not searched
// further); bytes spread like code's are searched over dozens of fits. No
// class may come of either.
TEST(EvidenceEngine, RandomBytesClaimNoControlFlow) {
  for (const bool even : {true, false}) {
    for (uint32_t seed : {1u, 7u}) {
      SCOPED_TRACE(seed);
      SCOPED_TRACE(even ? "even" : "skewed");
      std::mt19937 rng(seed);
      gen::Corpus corpus;
      corpus.images.emplace_back(16 * 1024);
      for (uint8_t& b : corpus.images[0]) {
        const uint32_t v = rng() & 255u;
        b = static_cast<uint8_t>(even ? v : std::min<uint32_t>(v, rng() & 255u));
      }
      corpus.entries.push_back(0);
      const EvidenceModel model = InduceEvidenceModel(*gen::ContextOf(corpus));
      for (int x = 0; x < 256; ++x) EXPECT_EQ(model.opcodes[x].flow, FlowClass::kNone) << x;
    }
  }
}

// Inputs with little or no content: the engine still answers, with a table
// the rest of the program can use, and says what it could not decide.
TEST(EvidenceEngine, DegenerateInputsGiveAUsableTable) {
  const std::vector<std::vector<uint8_t>> inputs[] = {
      {},                                                  // no samples
      {std::vector<uint8_t>(4096, 0xFF)},                  // fill only
      {std::vector<uint8_t>{1, 2, 3}},                     // a few bytes
      {std::vector<uint8_t>(300, 0x00), std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& images : inputs) {
    gen::Corpus corpus;
    corpus.images = images;
    corpus.entries.assign(images.size(), 0);
    auto context = gen::ContextOf(corpus);
    const EvidenceModel model = InduceEvidenceModel(*context);
    EXPECT_EQ(model.samples.size(), images.size());
    ApplyEvidenceModel(model, *context);
    EXPECT_GE(context->min_instr_len, 1);
    EXPECT_LE(context->max_instr_len, 4);
    EXPECT_LE(context->min_instr_len, context->max_instr_len);
    for (const OpcodeInfo& info : context->opcodes) {
      EXPECT_EQ(info.opcode_byte_count, 1);
      EXPECT_GE(info.length, 1);
      EXPECT_LE(info.length, 4);
    }
  }
}

}  // namespace
