// Runs the evidence engine on many generated instruction sets, whose truth is
// known by construction, and prints each set's scorecard line and the mean:
//   generated_sweep [count] [--jobs N] [--image-size BYTES] [--seed S] [--field BITS] [--idioms N]
//                   [--followers N] [--conditions BITS] [--handlers N] [--images N] [--banks N]
//                   [--fixed-last]
//   generated_sweep --seed S --write DIR [options]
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
// them and the entry, and the sweep counts the sets whose handlers' return
// is found; --images sets every set's image count. With --banks, each
// image is that many banks of equal size, the first at its load address and
// every other one at the window right after it, each a program of its own,
// and an image's base counts as right when the engine places every piece of
// it at its bank's address; --fixed-last fixes the last bank instead, right
// after the window all the others share at the load address. With --write,
// the set of --seed is not run but written to DIR: its images as raw files
// in DIR/roms and its truth table as DIR/truth.json, for runs of the whole
// program on it. A
// set passes at
// opcode-set F1, length accuracy and mean control-flow F1 of 0.95 / 0.95 /
// 0.85. This is how a change to the engine is judged beyond the few
// processors at hand. Image sizes are held to 1 KiB to 64 KiB: the
// generator places each image whole in a 16-bit address space (a banked
// image: up to 16 banks of at most 28 KiB).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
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
  int32_t images = 0;  // generated, which --images may have set
  int32_t bases_right = 0;
  int32_t handlers_return = -1;  // with handlers: 1 when their return is found a return, else 0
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

struct Shape {
  uint32_t image_size = 0;  // 0: the generator's default
  int32_t images = 0;       // 0: the case's own count
  int32_t field_bits = 0, idioms = 0, followers = 0, condition_bits = 0, handlers = 0, banks = 0;
  bool fixed_last = false;
};

gen::Corpus Generate(const SweepCase& c, const Shape& shape) {
  gen::Options options;
  options.field_bits = shape.field_bits;
  options.idioms = shape.idioms;
  options.followers = shape.followers;
  options.condition_bits = shape.condition_bits;
  options.handlers = shape.handlers;
  options.banks = shape.banks;
  options.fixed_last = shape.fixed_last;
  options.prefixes = c.prefixes;
  options.images = shape.images > 0 ? shape.images : c.images;
  options.data_share = c.data_share;
  if (shape.image_size > 0) options.image_size = shape.image_size;
  return gen::RandomCorpus(c.seed, options);
}

// Whether the engine places every 256-byte piece of banked image i at the
// address its bank has.
bool PlacedRight(const SampleEvidence& sample, const gen::Corpus& corpus, size_t i) {
  const std::vector<uint32_t>& banks = corpus.bank_addresses[i];
  for (uint32_t o = 0; o < corpus.images[i].size(); o += 256) {
    const uint32_t truth = banks[o / corpus.bank_size] + o % corpus.bank_size;
    const uint32_t chunk = sample.bank_size == 0 ? 0 : o / sample.bank_size;
    const uint32_t placed = sample.banked && chunk < sample.bank_addresses.size()
                                ? sample.bank_addresses[chunk] + o % sample.bank_size
                                : sample.load_address + o;
    if (placed != truth) return false;
  }
  return true;
}

SweepResult Run(const SweepCase& c, const Shape& shape) {
  const gen::Corpus corpus = Generate(c, shape);
  auto context = gen::ContextOf(corpus);
  const EvidenceModel model = InduceEvidenceModel(*context);
  ApplyEvidenceModel(model, *context);
  const Scorecard card = ScoreOpcodeTable(context->opcodes, gen::TruthOf(corpus));
  SweepResult r;
  r.set_f1 = card.opcode_set.f1;
  r.length = card.length_accuracy;
  r.flow = card.flow_mean_f1;
  r.images = static_cast<int32_t>(corpus.images.size());
  for (size_t i = 0; i < corpus.images.size(); ++i)
    r.bases_right += corpus.bank_addresses[i].empty() ? model.samples[i].load_address == corpus.load_addresses[i]
                                                      : PlacedRight(model.samples[i], corpus, i);
  if (corpus.isa.interrupt_return >= 0)
    r.handlers_return = model.opcodes[static_cast<size_t>(corpus.isa.interrupt_return)].flow == FlowClass::kReturn;
  return r;
}

// Writes the corpus's images to dir/roms and its truth table (the format
// --truth reads) to dir/truth.json.
bool WriteCorpus(const gen::Corpus& corpus, const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir / "roms", error);
  if (error) return false;
  const TruthTable truth = gen::TruthOf(corpus);
  for (size_t i = 0; i < corpus.images.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "image_%03zu.bin", i);
    FILE* out = std::fopen((dir / "roms" / name).c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(corpus.images[i].data(), 1, corpus.images[i].size(), out) == corpus.images[i].size();
    if (std::fclose(out) != 0 || !ok) return false;
  }
  FILE* out = std::fopen((dir / "truth.json").c_str(), "w");
  if (out == nullptr) return false;
  std::fprintf(out, "{\"isa\": \"generated\", \"cpu\": \"generated\", \"opcodes\": [");
  const char* separator = "\n";
  for (int x = 0; x < 256; ++x) {
    const TruthOpcode& op = truth.opcodes[static_cast<size_t>(x)];
    if (!op.official) continue;
    std::fprintf(out, "%s  {\"hex\": \"0x%02X\", \"mnemonic\": \"%s\", \"length\": %d, \"length_alt\": [", separator, x,
                 op.mnemonic.c_str(), op.length);
    for (size_t k = 0; k < op.length_alt.size(); ++k) std::fprintf(out, "%s%d", k ? ", " : "", op.length_alt[k]);
    std::fprintf(out, "], \"cf\": \"%s\", \"official\": true}", op.cf.c_str());
    separator = ",\n";
  }
  std::fprintf(out, "\n]}\n");
  return std::fclose(out) == 0;
}

}  // namespace

// A generated image is placed whole in a 16-bit address space, and holds at
// least a few functions; a banked one of up to kMaxBanks banks needs room
// for two banks (the first and the window) and the work memory after them.
constexpr long kMinImageSize = 1024;
constexpr long kMaxImageSize = 0x10000;
constexpr int32_t kMaxBanks = 16;
constexpr uint32_t kMaxBankSize = 0x7000;

int main(int argc, char** argv) {
  int32_t count = 40;
  int32_t jobs = 2;
  int64_t only = -1;
  Shape shape;
  std::string write_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--image-size") == 0 && i + 1 < argc)
      shape.image_size =
          static_cast<uint32_t>(std::clamp(std::atol(argv[++i]), kMinImageSize, kMaxBanks * long{kMaxBankSize}));
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) only = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--field") == 0 && i + 1 < argc)
      shape.field_bits = std::clamp(std::atoi(argv[++i]), 0, 8);
    else if (std::strcmp(argv[i], "--idioms") == 0 && i + 1 < argc)
      shape.idioms = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--followers") == 0 && i + 1 < argc)
      shape.followers = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--conditions") == 0 && i + 1 < argc)
      shape.condition_bits = std::clamp(std::atoi(argv[++i]), 0, 7);
    else if (std::strcmp(argv[i], "--handlers") == 0 && i + 1 < argc)
      shape.handlers = std::clamp(std::atoi(argv[++i]), 0, 4);
    else if (std::strcmp(argv[i], "--banks") == 0 && i + 1 < argc)
      shape.banks = std::clamp(std::atoi(argv[++i]), 0, kMaxBanks);
    else if (std::strcmp(argv[i], "--fixed-last") == 0)
      shape.fixed_last = true;
    else if (std::strcmp(argv[i], "--images") == 0 && i + 1 < argc)
      shape.images = std::clamp(std::atoi(argv[++i]), 1, 4096);
    else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc)
      write_dir = argv[++i];
    else count = std::max(0, std::atoi(argv[i]));
  }
  if (shape.banks >= 2) {
    const uint32_t size = shape.image_size > 0 ? shape.image_size : gen::Options().image_size;
    const uint32_t bank = std::clamp<uint32_t>(size / static_cast<uint32_t>(shape.banks), kMinImageSize, kMaxBankSize);
    shape.image_size = bank * static_cast<uint32_t>(shape.banks);
  } else {
    shape.image_size = std::min<uint32_t>(shape.image_size, kMaxImageSize);
  }
  std::vector<SweepCase> cases = Cases(count);
  if (only >= 0) {
    std::vector<SweepCase> chosen;
    for (const SweepCase& c : Cases(static_cast<int32_t>(std::max<int64_t>(0, only - 99))))
      if (c.seed == only) chosen.push_back(c);
    cases = chosen;
  }
  if (!write_dir.empty()) {
    if (cases.size() != 1) {
      std::fprintf(stderr, "--write needs --seed with the seed of one set\n");
      return 1;
    }
    const gen::Corpus corpus = Generate(cases[0], shape);
    if (!WriteCorpus(corpus, write_dir)) {
      std::fprintf(stderr, "cannot write the set to %s\n", write_dir.c_str());
      return 1;
    }
    std::fprintf(stderr, "seed %u: %zu images written to %s/roms, the truth to %s/truth.json\n", cases[0].seed, corpus.images.size(),
                 write_dir.c_str(), write_dir.c_str());
    return 0;
  }
  // The engine prints its progress; the sweep's own lines go to stderr.
  std::vector<SweepResult> results(cases.size());
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  const auto work = [&] {
    for (size_t k; (k = next++) < cases.size();) results[k] = Run(cases[k], shape);
  };
  std::vector<std::thread> threads;
  for (int32_t j = 0; j < jobs; ++j) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double set_f1 = 0.0, length = 0.0, flow = 0.0;
  size_t passed = 0, with_handlers = 0, returns_found = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const SweepCase& c = cases[k];
    const SweepResult& r = results[k];
    const bool pass = r.set_f1 >= kTargetSetF1 && r.length >= kTargetLength && r.flow >= kTargetFlow;
    passed += pass;
    set_f1 += r.set_f1;
    length += r.length;
    flow += r.flow;
    with_handlers += r.handlers_return >= 0;
    returns_found += r.handlers_return > 0;
    std::fprintf(stderr, "seed %3u  prefixes %d  images %2d  data %.1f:  %.3f / %.3f / %.3f  bases %d/%d%s\n", c.seed,
                 c.prefixes, r.images, c.data_share, r.set_f1, r.length, r.flow, r.bases_right, r.images,
                 pass ? "" : "  below target");
  }
  const double n = cases.empty() ? 1.0 : static_cast<double>(cases.size());
  std::fprintf(stderr, "mean %.3f / %.3f / %.3f; %zu of %zu at target; %.1f s\n", set_f1 / n, length / n, flow / n,
               passed, cases.size(), seconds);
  if (with_handlers > 0)
    std::fprintf(stderr, "the handlers' return found in %zu of %zu sets\n", returns_found, with_handlers);
  return 0;
}
