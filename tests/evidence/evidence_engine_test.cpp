// The evidence engine on generated instruction sets and programs, whose truth
// is known by construction.

#include "evidence/evidence_engine.h"

#include <gtest/gtest.h>

#include "evidence/apply_model.h"
#include "evidence/truth_table.h"
#include "isa_generator.h"

namespace {

struct GeneratedCase {
  uint32_t seed;
  int32_t prefixes;
  int32_t images;
  double data_share;
};

// Several sets: with and without prefix bytes, few and more images, more or
// less data between the functions. The byte order is drawn from the seed.
const GeneratedCase kCases[] = {
    {1, 0, 6, 0.4}, {2, 1, 6, 0.4}, {3, 2, 8, 0.3}, {4, 1, 4, 0.5}, {5, 0, 10, 0.6}, {6, 1, 6, 0.4},
};

class GeneratedSets : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedSets, InducesOpcodesLengthsAndControlFlow) {
  const GeneratedCase& c = GetParam();
  gen::Options options;
  options.prefixes = c.prefixes;
  options.images = c.images;
  options.data_share = c.data_share;
  const gen::Corpus corpus = gen::RandomCorpus(c.seed, options);
  auto context = gen::ContextOf(corpus);
  const EvidenceModel model = InduceEvidenceModel(*context);
  ApplyEvidenceModel(model, *context);
  const Scorecard card = ScoreOpcodeTable(context->opcodes, gen::TruthOf(corpus));
  SCOPED_TRACE(FormatScorecard(card));
  EXPECT_GE(card.opcode_set.f1, 0.95);
  EXPECT_GE(card.length_accuracy, 0.95);
  EXPECT_GE(card.flow_mean_f1, 0.85);
  EXPECT_EQ(model.big_endian, corpus.isa.big_endian);
  int32_t bases_right = 0;
  for (size_t i = 0; i < corpus.images.size(); ++i) bases_right += model.samples[i].load_address == corpus.load_addresses[i];
  EXPECT_EQ(bases_right, static_cast<int32_t>(corpus.images.size()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedSets, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "seed" + std::to_string(info.param.seed); });

}  // namespace
