// Runs the evidence engine on many generated instruction sets, whose truth is
// known by construction, and prints each set's scorecard line and the mean:
//   generated_sweep [count] [--jobs N] [--image-size BYTES] [--seed S] [--field BITS] [--idioms N]
//                   [--followers N] [--conditions BITS] [--handlers N]
// The sets are the six of the tests, then count more from seed 100 on, with
// 0 to 2 prefix bytes, 4 to 8 images and 30 to 60 percent data by seed; with
// --seed, only that set. With --field and --idioms, the plain opcodes' lengths
// follow an opcode field of that many bits and that many idioms (pairs of
// one-byte instructions always written together) are used; with --followers,
// that many multi-byte instructions mostly followed by a one-byte instruction
// of their own; with --conditions, the conditional branches of each kind form
// a family over a condition field of that many bits, its conditions used
// unevenly; with --handlers, each image ends with that many interrupt handlers
// (each ending in a one-byte return of their own) and a vector table naming
// them and the entry. A set passes at
// opcode-set F1, length accuracy and mean control-flow F1 of 0.95 / 0.95 /
// 0.85. This is how a change to the engine is judged beyond the few
// processors at hand.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "evidence/apply_model.h"
#include "evidence/evidence_engine.h"
#include "evidence/truth_table.h"
#include "isa_generator.h"

namespace {

struct SweepCase {
  uint32_t seed;
  int32_t prefixes;
  int32_t images;
  double data_share;
};

struct SweepResult {
  double set_f1 = 0.0, length = 0.0, flow = 0.0;
  int32_t bases_right = 0;
};

constexpr double kTargetSetF1 = 0.95;
constexpr double kTargetLength = 0.95;
constexpr double kTargetFlow = 0.85;

std::vector<SweepCase> Cases(int32_t count) {
  std::vector<SweepCase> cases = {{1, 0, 6, 0.4}, {2, 1, 6, 0.4}, {3, 2, 8, 0.3},
                                  {4, 1, 4, 0.5}, {5, 0, 10, 0.6}, {6, 1, 6, 0.4}};
  for (int32_t k = 0; k < count; ++k) {
    const uint32_t seed = 100 + static_cast<uint32_t>(k);
    cases.push_back({seed, static_cast<int32_t>(seed % 3), 4 + static_cast<int32_t>(seed % 5), 0.3 + 0.1 * (seed % 4)});
  }
  return cases;
}

SweepResult Run(const SweepCase& c, uint32_t image_size, int32_t field_bits, int32_t idioms, int32_t followers,
                int32_t condition_bits, int32_t handlers) {
  gen::Options options;
  options.field_bits = field_bits;
  options.idioms = idioms;
  options.followers = followers;
  options.condition_bits = condition_bits;
  options.handlers = handlers;
  options.prefixes = c.prefixes;
  options.images = c.images;
  options.data_share = c.data_share;
  if (image_size > 0) options.image_size = image_size;
  const gen::Corpus corpus = gen::RandomCorpus(c.seed, options);
  auto context = gen::ContextOf(corpus);
  const EvidenceModel model = InduceEvidenceModel(*context);
  ApplyEvidenceModel(model, *context);
  const Scorecard card = ScoreOpcodeTable(context->opcodes, gen::TruthOf(corpus));
  SweepResult r;
  r.set_f1 = card.opcode_set.f1;
  r.length = card.length_accuracy;
  r.flow = card.flow_mean_f1;
  for (size_t i = 0; i < corpus.images.size(); ++i)
    r.bases_right += model.samples[i].load_address == corpus.load_addresses[i];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t count = 40;
  int32_t jobs = 2;
  uint32_t image_size = 0;
  int64_t only = -1;
  int32_t field_bits = 0, idioms = 0, followers = 0, condition_bits = 0, handlers = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--image-size") == 0 && i + 1 < argc) image_size = static_cast<uint32_t>(std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) only = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--field") == 0 && i + 1 < argc)
      field_bits = std::clamp(std::atoi(argv[++i]), 0, 8);
    else if (std::strcmp(argv[i], "--idioms") == 0 && i + 1 < argc)
      idioms = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--followers") == 0 && i + 1 < argc)
      followers = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--conditions") == 0 && i + 1 < argc)
      condition_bits = std::clamp(std::atoi(argv[++i]), 0, 7);
    else if (std::strcmp(argv[i], "--handlers") == 0 && i + 1 < argc)
      handlers = std::clamp(std::atoi(argv[++i]), 0, 4);
    else count = std::max(0, std::atoi(argv[i]));
  }
  std::vector<SweepCase> cases = Cases(count);
  if (only >= 0) {
    std::vector<SweepCase> chosen;
    for (const SweepCase& c : Cases(static_cast<int32_t>(std::max<int64_t>(0, only - 99))))
      if (c.seed == only) chosen.push_back(c);
    cases = chosen;
  }
  // The engine prints its progress; the sweep's own lines go to stderr.
  std::vector<SweepResult> results(cases.size());
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  const auto work = [&] {
    for (size_t k; (k = next++) < cases.size();) results[k] = Run(cases[k], image_size, field_bits, idioms, followers, condition_bits, handlers);
  };
  std::vector<std::thread> threads;
  for (int32_t j = 0; j < jobs; ++j) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double set_f1 = 0.0, length = 0.0, flow = 0.0;
  size_t passed = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const SweepCase& c = cases[k];
    const SweepResult& r = results[k];
    const bool pass = r.set_f1 >= kTargetSetF1 && r.length >= kTargetLength && r.flow >= kTargetFlow;
    passed += pass;
    set_f1 += r.set_f1;
    length += r.length;
    flow += r.flow;
    std::fprintf(stderr, "seed %3u  prefixes %d  images %2d  data %.1f:  %.3f / %.3f / %.3f  bases %d/%d%s\n", c.seed,
                 c.prefixes, c.images, c.data_share, r.set_f1, r.length, r.flow, r.bases_right, c.images,
                 pass ? "" : "  below target");
  }
  const double n = cases.empty() ? 1.0 : static_cast<double>(cases.size());
  std::fprintf(stderr, "mean %.3f / %.3f / %.3f; %zu of %zu at target; %.1f s\n", set_f1 / n, length / n, flow / n,
               passed, cases.size(), seconds);
  return 0;
}
