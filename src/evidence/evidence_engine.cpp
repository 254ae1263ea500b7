#include "evidence/evidence_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <thread>

#include "evidence/code_map.h"
#include "evidence/content.h"
#include "evidence/content_classes.h"
#include "evidence/field_lengths.h"
#include "evidence/flow_classes.h"
#include "evidence/leak_trim.h"
#include "evidence/length_fit.h"
#include "evidence/load_base.h"
#include "evidence/merged_pairs.h"
#include "evidence/opcode_set.h"
#include "evidence/target_alignment.h"
#include "support/worker_pool.h"

namespace {

using namespace evidence;

// Bytes the length fit reads at most: enough for stable role distributions,
// small enough that a large corpus costs no more than a small one.
constexpr uint64_t kFitBudget = 400 * 1024;
// The first round only needs lengths good enough to find control flow.
constexpr uint64_t kFirstFitBudget = 64 * 1024;
// The fits tried when the first round finds no clear control flow: one kind
// of content at a time needs fewer bytes, and there are several of them.
constexpr uint64_t kFallbackFitBudget = 32 * 1024;
// The refit on the code map needs this much code; with less, the first
// round's lengths stand.
constexpr uint64_t kMinCodeForRefit = 2048;
// The first round starts the fit from every opcode at each length 1 to
// kStartLengths, once with roles of their own for the operand bytes of 4-byte
// instructions and once with those bytes in the 2- and 3-byte roles, and
// keeps the start whose control flow stands out most from chance. Coordinate
// ascent from a single start can stall far from the optimum, and with data in
// the content the fewest bits need not mean the right lengths. Roles of their
// own let a pair of frequent instructions (a compiler's idiom) code as one
// 4-byte instruction in fewer bits; shared roles cost a genuine 4-byte
// instruction bits. Neither layout is right for every instruction set, and the
// control flow of the result tells them apart. A last start, from the longest
// start length, fits with conditioned roles: an opcode coded in the context of
// the opcode before it and operands by their opcode, so that a compiler's
// favourite pairs of instructions gain nothing by being read as one (on
// compiled code for dense instruction sets the other layouts merge many).
constexpr int32_t kStartLengths = 3;
constexpr int32_t kFirstStarts = 2 * kStartLengths + 1;

// The length every opcode has at first in start k.
constexpr int32_t StartLength(int32_t k) { return k < 2 * kStartLengths ? k % kStartLengths + 1 : kStartLengths; }
// Threads of the rounds: the starts and the finalists' refits run on them,
// each thread taking the next as it finishes one (their lengths differ by
// two or three times).
constexpr int32_t kAnalysisThreads = 2;
// Control flow this strong (the sum of the transferring opcodes' z-scores)
// is clear: the call and the branches of a right decoding reach it (100 to
// 170 on compiled code). A wrong start's chance transfers have reached 70,
// with the byte order wrong or no call; below this the fits on each content
// class get their chance too.
constexpr double kClearFlow = 80.0;
// A content class is fitted on its own only with this many bytes: fewer hold
// too few instructions to show control flow.
constexpr uint64_t kMinClassBytes = 2048;
// Kicks of the length search on each content class when no class showed
// clear control flow (see FitLengths): enough to leave a stalled ascent on
// compiled code with tables and graphics between its functions.
constexpr int32_t kSearchKicks = 30;
// Control flow this strong in a content class's first fits (half the clear
// level) is a trace of code: far above what data shows (a transfer or two
// at the claim threshold), yet short of clear.
constexpr double kTraceFlow = kClearFlow / 2;
// Content is taken for random bytes when its bytes' entropy, read on at
// least kMinUniformBytes, comes within this much of 8 bits. Random bytes
// grouped into a content class come within 0.05; the most even class of the
// generated corpora (code or data) falls 0.4 short.
constexpr double kUniformBits = 0.1;
constexpr uint64_t kMinUniformBytes = 2048;
// A refit is clearly weaker when its control-flow evidence falls short by
// this many standard deviations of the difference: each transferring
// opcode's z-score varies by about one from fit to fit, and a refit counts
// other occurrences (its code map) than the round before it.
constexpr double kStrengthNoise = 2.0;
// Starts refitted on their code maps when no first fit was clear.
constexpr size_t kFinalists = 6;
// Refits on the code map, repeated while the code map grows: a weak first map
// can take a few rounds to pull the lengths right.
constexpr int32_t kMaxCodeRounds = 5;
// Rounds of cutting merged pairs, refuted and family lengths, and refitting
// (see RunRound for the one more a merged transfer gets).
constexpr int32_t kMaxCutRounds = 2;
// An opcode a shortening would make of an operand byte must be followed as
// that opcode is elsewhere, within this many bits per occurrence (see
// BehavesAsOpcode): a zero-page address read as an opcode costs 2 bits, an
// instruction a merge hid at most a quarter bit.
constexpr double kShortenedPoolingBits = 1.0;
// Votes on the load addresses with the code map of the images the rounds
// did not analyse (each re-traces the images that moved).
constexpr int32_t kMaxCodeVotes = 3;
// The rounds run on at most this much content, taken as whole images spread
// evenly over the corpus; the result is then applied to every image.
constexpr uint64_t kAnalysisBudget = 384 * 1024;
// Confidence: a set member's weight grows with its starts as n / (n + kSetPrior).
constexpr double kSetPrior = 2.0;
// Evidence classes by confidence.
constexpr double kConfident = 0.9;
constexpr double kProbable = 0.6;
// Confidence of a control-flow claim that rests on predecessors alone.
constexpr double kPredecessorConfidence = 0.6;
// A fitted length is clear when its best alternative costs this many bits more.
constexpr double kClearGain = 8.0;
// The control flow of the result must be at least this strong (two transfers
// at the claim threshold, or one at twice it): a search over dozens of fits,
// each testing every opcode's operand fields, finds one transfer at the claim
// threshold by chance, in random bytes too.
constexpr double kMinFlowStrength = 8.0;
// Byte order is reported undecided when the losing order explains at least
// this share of the winner's hits.
constexpr double kOrderMargin = 0.8;

// Words of an end-of-image vector table that must name instruction starts
// before the table is taken for one.
constexpr int32_t kTableStarts = 2;
// Vector table words (over all images) that must refute an opcode's length
// before the last refit gives it the length they show.
constexpr int32_t kMinRefutations = 2;

double Logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Entry points: the container's vectors, and the words of a vector table at
// the very end of the image, where they name instruction starts under the
// voted map.
void ResolveEntries(std::vector<Image>& images, bool big_endian) {
  for (Image& image : images) {
    image.entries.clear();
    for (uint32_t a : EntryCandidates(image, big_endian)) {
      const int64_t off = image.map.Resolve(a, image.size - 1);
      if (off < 0 || !(image.flags[static_cast<size_t>(off)] & kStart)) continue;
      if (std::find(image.entries.begin(), image.entries.end(), off) == image.entries.end())
        image.entries.push_back(static_cast<uint32_t>(off));
    }
  }
}

struct Round {
  LengthFit fit;
  std::vector<Span> selection;  // what the fit read
  BaseVote vote;
  FlowResult flow;
  int64_t traced = 0;
  bool on_code_map = false;  // its flow classes counted the starts of a code map
};

// Opcodes as the progress lines list them: " 0x12 0x34".
std::string HexList(const std::vector<uint8_t>& opcodes) {
  std::string list;
  for (uint8_t x : opcodes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X", x);
    list += hex;
  }
  return list;
}

uint64_t CodeBytes(const std::vector<Image>& images) {
  uint64_t n = 0;
  for (const Image& image : images)
    for (uint8_t f : image.flags) n += (f & kCode) != 0;
  return n;
}

// One round: fit, sweep, vote, classify; merged pairs are cut, lengths the
// branch targets refute are corrected, a branch family's members read at
// another length get the family's, and the fit is repeated (once more for a
// transfer the repeated fit still reads merged with what follows it). With
// previous, the code map of the previous flow classes limits the counting;
// with marked_class, the content class the caller marked kCode does, for the
// classification only (the round then traces its own map).
Round RunRound(std::vector<Image>& images, const std::vector<Span>& selection, const LengthModel& start,
               const FlowResult* previous, bool marked_class = false, int32_t kicks = 0) {
  Round round;
  round.selection = selection;
  LengthModel pinned;
  const bool in_code = previous != nullptr;
  const Counting counting = in_code ? Counting::kCodeMap : marked_class ? Counting::kMarkedClass : Counting::kAllContent;
  for (int32_t cut_round = 0;; ++cut_round) {
    round.fit = FitLengths(selection, cut_round > 0 ? pinned : start, in_code, kicks);
    for (Image& image : images) SweepStarts(image, round.fit.model);
    round.vote = VoteLoadBases(images, round.fit.model);
    ResolveEntries(images, round.vote.big_endian);
    if (in_code) TraceCode(images, round.fit.model, *previous, round.vote.big_endian, true);
    round.flow = ClassifyFlow(images, round.fit.model, round.vote.big_endian, counting,
                              previous != nullptr ? previous->main_call : -1);
    if (cut_round == kMaxCutRounds) break;
    auto cut = FindMergedPairs(images, round.fit.model, round.flow, in_code);
    if (cut_round + 1 < kMaxCutRounds) {
      const auto aligned =
          AlignLengthsToTargets(images, round.fit.model, round.flow, round.vote.big_endian, in_code);
      for (int x = 0; x < 256; ++x) {
        if (cut[static_cast<size_t>(x)] == 0) cut[static_cast<size_t>(x)] = aligned[static_cast<size_t>(x)];
        if (cut[static_cast<size_t>(x)] == 0)
          cut[static_cast<size_t>(x)] = round.flow.claimed_lengths[static_cast<size_t>(x)];
      }
    } else {
      // After the last cuts, a transfer still read merged with the
      // instruction after it gets one round more: the merge often shows only
      // once the other cuts are in, and the merged opcode would otherwise
      // keep the inner transfer's target field as its own.
      for (int x = 0; x < 256; ++x)
        if (round.flow.opcodes[static_cast<size_t>(x)].operand == OperandKind::kNone) cut[static_cast<size_t>(x)] = 0;
    }
    pinned = round.fit.model;
    bool any = false;
    for (int x = 0; x < 256; ++x) {
      if (cut[static_cast<size_t>(x)] == 0) continue;
      pinned.length[static_cast<size_t>(x)] = cut[static_cast<size_t>(x)];
      pinned.pinned[static_cast<size_t>(x)] = true;
      any = true;
    }
    if (!any) break;
  }
  round.traced = TraceCode(images, round.fit.model, round.flow, round.vote.big_endian, in_code);
  round.on_code_map = in_code;
  // A round on one content class traces from references all over the
  // content and runs far into data (a third to a half of its map): the
  // refit on that map would fit the data too. Its data ends go first.
  if (marked_class) TrimLeakedCode(images);
  return round;
}

const char* FlowName(FlowClass flow) {
  switch (flow) {
    case FlowClass::kReturn: return "return";
    case FlowClass::kCall: return "call";
    case FlowClass::kJump: return "jump";
    case FlowClass::kBranch: return "branch";
    case FlowClass::kNone: break;
  }
  return "none";
}

// A prefix's table as the model reports it: the total length of every second
// byte seen after it at a counted start (0 for the others), and the most
// common of those lengths.
void FillPrefix(OpcodeEvidence& op, uint8_t x, const LengthModel& lengths, const std::vector<Image>& images,
                const OpcodeSet& set) {
  op.is_prefix = true;
  std::array<int64_t, kMaxLength + 1> per_length{};
  for (const Image& image : images) {
    for (uint32_t i = 0; i + 1 < image.size; ++i) {
      if (image.bytes[i] != x || !CountedStart(image, i, !set.from_sweep)) continue;
      const uint8_t y = image.bytes[i + 1];
      op.prefix_lengths[y] = lengths.prefixed[x][y];
      ++per_length[op.prefix_lengths[y]];
    }
  }
  op.length = static_cast<int32_t>(std::max_element(per_length.begin() + 2, per_length.end()) - per_length.begin());
}

void FillOpcodes(EvidenceModel& model, const Round& round, const OpcodeSet& set, const std::vector<Image>& images,
                 const std::array<double, 256>& gains) {
  const LengthModel& lengths = round.fit.model;
  for (int x = 0; x < 256; ++x) {
    OpcodeEvidence& op = model.opcodes[static_cast<size_t>(x)];
    const FlowEvidence& ev = round.flow.opcodes[static_cast<size_t>(x)];
    op.in_set = set.in_set[static_cast<size_t>(x)];
    op.length = lengths.length[static_cast<size_t>(x)];
    if (lengths.IsPrefix(static_cast<uint8_t>(x))) FillPrefix(op, static_cast<uint8_t>(x), lengths, images, set);
    op.flow = ev.flow;
    op.operand = ev.operand;
    op.operand_offset = ev.operand_offset;
    op.operand_bytes = ev.operand_bytes;
    // A plain opcode's operand bytes read as one field; a prefix's field
    // depends on its second byte.
    if (op.operand == OperandKind::kNone && op.length > 1 && !op.is_prefix) {
      op.operand = OperandKind::kImmediate;
      op.operand_offset = 1;
      op.operand_bytes = op.length >= 3 ? 2 : 1;
    }
    op.big_endian = model.big_endian && op.operand_bytes == 2;
    op.occurrences = set.starts[static_cast<size_t>(x)];
    op.hit_rate = ev.in_range > 0 ? static_cast<double>(ev.hits) / static_cast<double>(ev.in_range) : 0.0;
    op.chance_rate = ev.in_range > 0 ? ev.expected / static_cast<double>(ev.in_range) : 0.0;
    op.z_score = ev.z;
    op.barrier_share = ev.barrier_share;
    op.likelihood_gain = gains[static_cast<size_t>(x)];

    const double n = static_cast<double>(op.occurrences);
    const double p_set = n / (n + kSetPrior);
    const double p_length = op.likelihood_gain > 0.0 ? 1.0 / (1.0 + std::exp2(-op.likelihood_gain)) : 0.5;
    double p_flow = 1.0;
    if (ev.flow != FlowClass::kNone) {
      if (ev.operand == OperandKind::kRelative || ev.operand == OperandKind::kAbsolute) p_flow = Logistic(ev.z - 4.0);
      else if (ev.barrier) p_flow = Logistic(ev.barrier_z - 4.0);
      else p_flow = kPredecessorConfidence;
    }
    op.confidence = op.in_set ? p_set * p_length * p_flow : 0.0;
    op.evidence_class = op.confidence >= kConfident ? "confident" : op.confidence >= kProbable ? "probable" : "guessed";
  }
}

// How strongly the control flow a decoding shows stands out from chance: the
// sum of the z-scores of the transferring opcodes.
double FlowStrength(const FlowResult& flow) {
  double sum = 0.0;
  for (const FlowEvidence& ev : flow.opcodes)
    if (ev.operand != OperandKind::kNone) sum += ev.z;
  return sum;
}

// Opcodes whose operands name targets: the terms of FlowStrength.
double Transferring(const FlowResult& flow) {
  int32_t n = 0;
  for (const FlowEvidence& ev : flow.opcodes) n += ev.operand != OperandKind::kNone;
  return static_cast<double>(n);
}

// Whether next's control-flow evidence, over next_code code bytes, falls
// short of previous's, over previous_code, by more than the noise of
// refitting (see kStrengthNoise). A z-score grows with the square root of
// the occurrences it counts, so a refit whose code map shrank (its map no
// longer runs into data, say) is judged as if its map were as large as the
// one before.
bool ClearlyWeaker(const FlowResult& next, uint64_t next_code, const FlowResult& previous, uint64_t previous_code) {
  const double scale = next_code > 0 && next_code < previous_code
                           ? std::sqrt(static_cast<double>(previous_code) / static_cast<double>(next_code))
                           : 1.0;
  return FlowStrength(next) * scale <
         FlowStrength(previous) - kStrengthNoise * std::sqrt(Transferring(next) + Transferring(previous));
}

// Indices of the images the rounds analyse: all of them, or whole images
// spread evenly until the budget is used; none when every image is larger
// than the budget.
std::vector<size_t> AnalysisImages(const std::vector<Image>& images, const std::vector<uint64_t>& content) {
  uint64_t total = 0;
  for (uint64_t c : content) total += c;
  std::vector<size_t> chosen;
  if (total <= kAnalysisBudget) {
    for (size_t s = 0; s < images.size(); ++s) chosen.push_back(s);
    return chosen;
  }
  const double ratio = static_cast<double>(kAnalysisBudget) / static_cast<double>(total);
  double owed = 0.0, taken = 0.0;
  for (size_t s = 0; s < images.size(); ++s) {
    owed += static_cast<double>(content[s]) * ratio;
    if (owed >= taken + static_cast<double>(content[s]) * 0.5) {
      chosen.push_back(s);
      taken += static_cast<double>(content[s]);
    }
  }
  if (!chosen.empty()) return chosen;
  // Images larger than their shares (a few large ROMs beside small ones):
  // the smallest, as many as the budget holds.
  std::vector<size_t> by_size;
  for (size_t s = 0; s < images.size(); ++s)
    if (content[s] > 0) by_size.push_back(s);
  std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return content[a] < content[b]; });
  uint64_t used = 0;
  for (size_t s : by_size) {
    if (used + content[s] > kAnalysisBudget) break;
    chosen.push_back(s);
    used += content[s];
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// The content the rounds read when no image fits in the budget: the start of
// the smallest image, where its code usually begins, as an image of its own.
// It is not kept: every image is then decoded with the result like the images
// the rounds did not analyse.
std::vector<Image> AnalysisWindow(const std::vector<Image>& images, const std::vector<uint64_t>& content) {
  std::vector<Image> window;
  size_t smallest = images.size();
  for (size_t s = 0; s < images.size(); ++s)
    if (content[s] > 0 && (smallest == images.size() || content[s] < content[smallest])) smallest = s;
  if (smallest == images.size()) return window;
  const Image& image = images[smallest];
  Image part;
  part.bytes = image.bytes;
  part.size = static_cast<uint32_t>(std::min<uint64_t>(image.size, kAnalysisBudget));
  part.flags.assign(image.flags.begin(), image.flags.begin() + part.size);
  part.loader_entries = image.loader_entries;
  window.push_back(std::move(part));
  return window;
}

// Refits on the code map; a refit that clearly weakens the control-flow
// evidence (a code map grown into data) or loses or changes the call (the
// anchor of function entries and returns) is not kept. Progress lines go to
// log.
//
// The lengths the first round corrected (merged pairs cut, lengths its branch
// targets refuted) stay fixed through its refits, yet they were judged on a
// poor decoding: a wrong length there decodes transfers inside operands,
// whose targets then confirm it. With free_too (the strongest start), the
// first refit therefore also runs with those lengths free, in a thread of its
// own, and the stronger control flow wins.
Round RefineOnCode(std::vector<Image>& images, Round round, std::string& log, bool free_too) {
  uint64_t code = CodeBytes(images);
  for (int32_t r = 0; r < kMaxCodeRounds && code >= kMinCodeForRefit; ++r) {
    const std::vector<Span> code_selection = FitSelection(images, true, kFitBudget);
    std::vector<Image> trial = images;
    const auto& pinned = round.fit.model.pinned;
    const bool try_free = free_too && r == 0 && std::find(pinned.begin(), pinned.end(), true) != pinned.end();
    std::vector<Image> free_trial;
    Round free_next;
    std::thread free_refit;
    if (try_free) {
      free_trial = images;
      free_refit = std::thread([&] {
        LengthModel free_start = round.fit.model;
        free_start.pinned.fill(false);
        free_next = RunRound(free_trial, code_selection, free_start, &round.flow);
      });
    }
    Round next = RunRound(trial, code_selection, round.fit.model, &round.flow);
    char line[128];
    if (try_free) {
      free_refit.join();
      std::snprintf(line, sizeof line, "[evidence] code round %d, corrections free: control-flow evidence %.0f\n", r + 1,
                    FlowStrength(free_next.flow));
      log += line;
      if (FlowStrength(free_next.flow) > FlowStrength(next.flow)) {
        next = std::move(free_next);
        trial = std::move(free_trial);
      }
    }
    std::snprintf(line, sizeof line, "[evidence] code round %d: control-flow evidence %.0f, %llu code bytes\n", r + 1,
                  FlowStrength(next.flow), static_cast<unsigned long long>(CodeBytes(trial)));
    log += line;
    if (ClearlyWeaker(next.flow, CodeBytes(trial), round.flow, code)) break;
    if (round.flow.main_call >= 0 && next.flow.main_call != round.flow.main_call) break;
    const uint64_t next_code = CodeBytes(trial);
    const bool grew = next_code > code;
    images = std::move(trial);
    round = std::move(next);
    code = next_code;
    if (!grew && r > 0) break;
  }
  return round;
}

// The opcodes among candidates whose fitted length is clear: plain, and
// pinned by other evidence or preferred by kClearGain bits at least.
std::array<bool, 256> ClearlyFitted(const LengthModel& fitted, const std::array<double, 256>& gains,
                                    const std::array<bool, 256>& candidates) {
  std::array<bool, 256> known{};
  for (int x = 0; x < 256; ++x)
    known[static_cast<size_t>(x)] =
        candidates[static_cast<size_t>(x)] && !fitted.IsPrefix(static_cast<uint8_t>(x)) &&
        (fitted.pinned[static_cast<size_t>(x)] || gains[static_cast<size_t>(x)] >= kClearGain);
  return known;
}

// Refits on the code map from start, and keeps the refit by the rules of the
// code rounds (the same call, control flow not clearly weaker); what names
// the refit on its progress line.
Round KeepRefit(std::vector<Image>& images, Round round, const LengthModel& start, const std::string& what) {
  std::vector<Image> trial = images;
  Round next = RunRound(trial, FitSelection(trial, true, kFitBudget), start, &round.flow);
  const bool kept = next.flow.main_call == round.flow.main_call &&
                    !ClearlyWeaker(next.flow, CodeBytes(trial), round.flow, CodeBytes(images));
  std::printf("[evidence] refit %s: control-flow evidence %.0f, %s\n", what.c_str(), FlowStrength(next.flow),
              kept ? "kept" : "not kept");
  if (!kept) return round;
  images = std::move(trial);
  return next;
}

// A last refit from the lengths the opcode field predicts (see
// GuessLengthsByField). Where the clearly fitted lengths follow a field of
// the opcode, the opcodes that break it are likely a compiler's idiom read as
// one instruction (a frequent pair codes in fewer bits so) or a length the
// ascent never left. The refit starts with every plain opcode at its group's
// length, lets the description length move them from there, and is kept by
// the rules of the code rounds: the same call, control flow not clearly
// weaker. It runs on a code map of any size (kMinCodeForRefit does not
// apply): the field, not the few instructions alone, carries its start.
Round RefitFromField(std::vector<Image>& images, Round round) {
  const LengthModel& fitted = round.fit.model;
  std::array<bool, 256> plain{};
  for (int x = 0; x < 256; ++x) plain[static_cast<size_t>(x)] = !fitted.IsPrefix(static_cast<uint8_t>(x));
  const FieldLengths field =
      GuessLengthsByField(fitted, ClearlyFitted(fitted, LengthGains(round.selection, fitted), plain), plain);
  if (field.mask == 0) return round;
  LengthModel start = fitted;
  start.pinned.fill(false);
  bool moved = false;
  for (int x = 0; x < 256; ++x) {
    const uint8_t l = field.length[static_cast<size_t>(x)];
    if (l == 0 || l == start.length[static_cast<size_t>(x)]) continue;
    start.length[static_cast<size_t>(x)] = l;
    moved = true;
  }
  if (!moved) return round;
  char what[64];
  std::snprintf(what, sizeof what, "from the lengths of opcode field 0x%02X", field.mask);
  return KeepRefit(images, std::move(round), start, what);
}

// Whether the byte a shortening of x to length at makes an opcode behaves as
// that opcode does elsewhere (see PoolSuccessors): within
// kShortenedPoolingBits per occurrence after x. A true operand read as an
// opcode has other bytes after it (a zero-page address is no opcode, and what
// follows it is what follows the instruction it belongs to); an instruction
// a merge hid is followed as it is elsewhere, give or take its idioms.
bool BehavesAsOpcode(const std::vector<Image>& images, const Successors& successors, uint8_t x, int32_t at) {
  const Pooling pooling = PoolSuccessors(images, successors, x, at);
  return pooling.extra_bits <= kShortenedPoolingBits * static_cast<double>(pooling.occurrences);
}

// Whether next keeps every transfer of previous and its whole strength.
bool KeepsFlow(const FlowResult& next, const FlowResult& previous) {
  if (next.main_call != previous.main_call || FlowStrength(next) < FlowStrength(previous)) return false;
  for (size_t x = 0; x < 256; ++x)
    if (previous.opcodes[x].flow != FlowClass::kNone && next.opcodes[x].flow != previous.opcodes[x].flow) return false;
  return true;
}

// A last refit from the lengths the conditioned roles shorten (see
// ShortenedLengths): the instructions a merge hid. A transfer's length stays,
// its targets back it, and so does an opcode whose shortening would make an
// operand byte an opcode unlike itself (see BehavesAsOpcode). Every other
// length is pinned too, so that the plain roles cannot merge again what the
// conditioned ones split; the refit traces and classifies on the new lengths,
// and is kept only when it keeps every transfer and the control flow's whole
// strength: a split is evidence of the bytes alone, the control flow the
// arbiter.
Round RefitFromShortened(std::vector<Image>& images, Round round) {
  const LengthModel& fitted = round.fit.model;
  const LengthModel shortened = ShortenedLengths(round.selection, fitted);
  LengthModel start = fitted;
  start.pinned.fill(true);
  const Successors successors = SuccessorsOfStarts(images);
  std::vector<uint8_t> moved;
  for (int x = 0; x < 256; ++x) {
    const size_t ux = static_cast<size_t>(x);
    const uint8_t opcode = static_cast<uint8_t>(x);
    if (shortened.length[ux] == fitted.length[ux] && shortened.IsPrefix(opcode) == fitted.IsPrefix(opcode)) continue;
    if (round.flow.opcodes[ux].operand != OperandKind::kNone ||
        !BehavesAsOpcode(images, successors, opcode, shortened.length[ux]))
      continue;
    start.length[ux] = shortened.length[ux];
    start.prefixed[ux].clear();
    moved.push_back(opcode);
  }
  if (moved.empty()) return round;
  std::vector<Image> trial = images;
  Round next = RunRound(trial, FitSelection(trial, true, kFitBudget), start, &round.flow);
  const bool kept = KeepsFlow(next.flow, round.flow);
  std::printf("[evidence] refit with opcode%s shortened: control-flow evidence %.0f, %s\n", HexList(moved).c_str(),
              FlowStrength(next.flow), kept ? "kept" : "not kept");
  if (!kept) return round;
  // What the refit settled: the lengths the previous fit settled (pinned or
  // clearly fitted), the shortened ones and any the refit's own corrections
  // changed. The rest were pinned only to keep the pairs apart, and the
  // opcodes the fit left unsettled must still be told from the settled ones
  // afterwards (the plain roles' gains no longer tell: they would merge the
  // pairs again).
  const std::array<double, 256> gains = LengthGains(round.selection, fitted);
  std::array<bool, 256> settled{};
  for (size_t x = 0; x < 256; ++x) settled[x] = fitted.pinned[x] || gains[x] >= kClearGain;
  for (uint8_t x : moved) settled[x] = true;
  LengthModel& refitted = next.fit.model;
  for (size_t x = 0; x < 256; ++x)
    refitted.pinned[x] = settled[x] || refitted.length[x] != start.length[x] ||
                         refitted.IsPrefix(static_cast<uint8_t>(x)) != start.IsPrefix(static_cast<uint8_t>(x));
  images = std::move(trial);
  return next;
}

// When no refit on a code map was kept, the first decoding's classes stand,
// and the branches only its code map shows join them (AddCodeMapBranches).
// A rare member of a branch family that the fit read at another length is
// traced at the family's length and keeps it where it reads as a branch
// there; the images then carry that trace.
void AddBranchesOnCodeMap(std::vector<Image>& images, Round& best) {
  const bool order = best.vote.big_endian;
  const CodeMapBranches first = AddCodeMapBranches(images, best.fit.model, order, best.flow);
  if (!first.added.empty()) std::printf("[evidence] branches read on the code map:%s\n", HexList(first.added).c_str());
  std::array<bool, 256> claims{};
  for (size_t x = 0; x < 256; ++x)
    claims[x] = first.claimed_lengths[x] != 0 && first.claimed_lengths[x] != best.fit.model.length[x] &&
                !best.fit.model.IsPrefix(static_cast<uint8_t>(x));
  if (std::find(claims.begin(), claims.end(), true) == claims.end()) return;
  // The images traced with the claims kept, and the branches they read.
  struct Reading {
    std::vector<Image> images;
    LengthModel model;
    FlowResult flow;
    std::vector<uint8_t> added;
  };
  const auto read_at = [&](const std::array<bool, 256>& keep) {
    Reading reading{images, best.fit.model, best.flow, {}};
    for (size_t x = 0; x < 256; ++x) {
      if (!keep[x]) continue;
      reading.model.length[x] = first.claimed_lengths[x];
      reading.model.pinned[x] = true;
    }
    TraceCode(reading.images, reading.model, best.flow, order, true);
    reading.added = AddCodeMapBranches(reading.images, reading.model, order, reading.flow).added;
    return reading;
  };
  Reading reading = read_at(claims);
  std::array<bool, 256> taken{};
  std::vector<uint8_t> lengthened;
  for (uint8_t x : reading.added)
    if (claims[x]) {
      taken[x] = true;
      lengthened.push_back(x);
    }
  if (lengthened.empty()) return;
  // Only the claims that read as branches stand: the others trace as before.
  if (taken != claims) reading = read_at(taken);
  TraceCode(reading.images, reading.model, reading.flow, order, false);
  TraceCode(reading.images, reading.model, reading.flow, order, true);
  images = std::move(reading.images);
  best.fit.model = reading.model;
  best.flow = reading.flow;
  std::printf("[evidence] opcode%s read at the length of its branch family: a branch there\n",
              HexList(lengthened).c_str());
}

// The offsets an end-of-image vector table names, when its every word names
// content of the image (trailing bytes that are no table rarely do) and at
// least kTableStarts of them instruction starts; empty otherwise.
std::vector<uint32_t> VectorTableOffsets(const Image& image, bool big_endian) {
  const std::vector<uint32_t> words = VectorTableWords(image, big_endian);
  if (words.size() < kVectorWords) return {};
  std::vector<uint32_t> offsets;
  int32_t on_starts = 0;
  for (uint32_t word : words) {
    const int64_t off = image.map.Resolve(word, image.size - 1);
    if (off < 0 || (image.flags[static_cast<size_t>(off)] & kFill)) return {};
    on_starts += (image.flags[static_cast<size_t>(off)] & kStart) != 0;
    offsets.push_back(static_cast<uint32_t>(off));
  }
  if (on_starts < kTableStarts) return {};
  return offsets;
}

// A last refit from the length the vector tables refute. A word of a vector
// table names an instruction start; where such words fall inside the
// instructions of one opcode (of one second byte, after a prefix), at one
// offset, kMinRefutations times, the instruction ends there: an interrupt
// handler's return read as one instruction with the first bytes of the
// handler after it (the evidence of its length is a byte or two per image,
// too little for the fit to weigh). The refit starts with that length pinned
// (a prefix's whole table) and is kept by the rules of the code rounds.
Round RefitFromVectors(std::vector<Image>& images, Round round) {
  const LengthModel& fitted = round.fit.model;
  // Refutations per (first byte, second byte of a prefix or 256, length shown).
  std::map<std::array<uint32_t, 3>, int32_t> refuted;
  for (const Image& image : images) {
    for (uint32_t e : VectorTableOffsets(image, round.vote.big_endian)) {
      if (image.flags[e] & kStart) continue;
      for (uint32_t back = 1; back < kMaxLength && back <= e; ++back) {
        const uint32_t s = e - back;
        if (!(image.flags[s] & kStart)) continue;
        const uint8_t x = image.bytes[s];
        const uint32_t second = fitted.IsPrefix(x) ? image.bytes[s + 1] : 256;
        // A prefix's instruction shorter than its second byte is no
        // instruction of its table.
        if (fitted.At(image.bytes + s, image.size - s) > static_cast<int32_t>(back) && (second == 256 || back >= 2))
          ++refuted[{x, second, back}];
        break;
      }
    }
  }
  // One refutation, seen often enough; two are no one length shown.
  if (refuted.size() != 1 || refuted.begin()->second < kMinRefutations) return round;
  const auto [x, second, length] = refuted.begin()->first;
  LengthModel start = fitted;
  if (second == 256) start.length[x] = static_cast<uint8_t>(length);
  else start.prefixed[x][second] = static_cast<uint8_t>(length);
  start.pinned[x] = true;
  char what[80];
  if (second == 256) std::snprintf(what, sizeof what, "with opcode 0x%02X ending where vector tables name a start", x);
  else std::snprintf(what, sizeof what, "with opcode 0x%02X 0x%02X ending where vector tables name a start", x, second);
  return KeepRefit(images, std::move(round), start, what);
}

// Whether the bytes of the spans spread over the byte values as evenly as
// random bytes do, as compressed or encrypted data does: within kUniformBits
// of 8 bits of entropy per byte, the estimate corrected for the sample's
// size. Code never spreads its bytes so evenly (its opcodes and operand
// fields favour some values), so such content is not searched for code: the
// search over many fits would only find chance there, at great cost.
bool LooksUniform(const std::vector<Span>& spans) {
  std::array<uint64_t, 256> counts{};
  uint64_t n = 0;
  for (const Span& span : spans) {
    for (uint32_t i = 0; i < span.size; ++i) ++counts[span.bytes[i]];
    n += span.size;
  }
  if (n < kMinUniformBytes) return false;
  double bits = 0.0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(n);
    bits -= p * std::log2(p);
  }
  // A sample of n bytes measures about 255 / (2 n ln 2) bits less than its
  // source's entropy; that much is added back.
  bits += 255.0 / (2.0 * static_cast<double>(n) * std::numbers::ln2);
  return bits > 8.0 - kUniformBits;
}

// The rounds on the analysed images: the first round from every start,
// keeping the one that traces the most code, then refits on the code map.
Round Analyse(std::vector<Image>& images, EvidenceModel& model) {
  // Each start on its own copy of the images, on kAnalysisThreads threads.
  std::vector<std::vector<Image>> copies;
  std::vector<Round> rounds;
  // With a content class, the copies have that class marked kCode, so that
  // the first classification counts the class alone: the data around it
  // would make every transfer's targets miss as often as data is common.
  const auto run_starts = [&](const std::vector<Span>& selection, const std::string& on,
                              const std::function<bool(size_t, uint32_t)>& marked, int32_t kicks) {
    // The conditioned start runs on all content's first fits only: the fits
    // on one content class, or searched further, serve content the first
    // fits could not read, and cost as much again.
    const int32_t starts = marked || kicks > 0 ? 2 * kStartLengths : kFirstStarts;
    const size_t first = copies.size();
    copies.resize(first + static_cast<size_t>(starts), images);
    rounds.resize(first + static_cast<size_t>(starts));
    if (marked)
      for (size_t k = first; k < copies.size(); ++k)
        for (size_t s = 0; s < copies[k].size(); ++s)
          for (uint32_t i = 0; i < copies[k][s].size; ++i)
            if (marked(s, i)) copies[k][s].flags[i] |= kCode;
    const auto run = [&](int32_t k) {
      LengthModel start;
      start.length.fill(static_cast<uint8_t>(StartLength(k)));
      start.shared_roles = k >= kStartLengths && k < 2 * kStartLengths;
      start.conditioned_roles = k == 2 * kStartLengths;
      rounds[first + static_cast<size_t>(k)] =
          RunRound(copies[first + static_cast<size_t>(k)], selection, start, nullptr, marked != nullptr, kicks);
    };
    if (kicks == 0) {
      RunEach(kAnalysisThreads, starts, run);
    } else {
      // A start of the further search costs as much as kicks plain starts:
      // the starts run kAnalysisThreads at a time, and once some start shows
      // clear control flow the rest are not run.
      int32_t ran = 0;
      while (ran < starts) {
        const int32_t wave = std::min(kAnalysisThreads, starts - ran);
        RunEach(kAnalysisThreads, wave, [&](int32_t j) { run(ran + j); });
        bool clear_now = false;
        for (int32_t k = ran; k < ran + wave; ++k)
          clear_now = clear_now || FlowStrength(rounds[first + static_cast<size_t>(k)].flow) >= kClearFlow;
        ran += wave;
        if (clear_now) break;
      }
      copies.resize(first + static_cast<size_t>(ran));
      rounds.resize(first + static_cast<size_t>(ran));
    }
    double strongest = 0.0;
    for (size_t k = first; k < copies.size(); ++k) {
      const size_t start = k - first;
      std::printf("[evidence] start %zu, lengths from %d, %s roles%s: control-flow evidence %.0f, %llu code bytes\n",
                  k + 1, StartLength(static_cast<int32_t>(start)),
                  start >= 2 * kStartLengths ? "conditioned" : start >= kStartLengths ? "shared" : "own", on.c_str(),
                  FlowStrength(rounds[k].flow), static_cast<unsigned long long>(CodeBytes(copies[k])));
      // The conditioned start is one candidate more: whether the first fits
      // found clear control flow, and so whether the content classes are
      // fitted too, is left to the others.
      if (!rounds[k].fit.model.conditioned_roles) strongest = std::max(strongest, FlowStrength(rounds[k].flow));
    }
    return strongest;
  };
  // All content first. When no start shows clear control flow, data likely
  // dominates the content: the starts are fitted again on each content class
  // alone.
  const std::vector<Span> all = FitSelection(images, false, kFirstFitBudget);
  double strongest = run_starts(all, "", nullptr, 0);
  const bool clear = strongest >= kClearFlow;
  if (!clear) {
    const ContentClasses classes = ClassifyContent(images);
    // The largest class first: code is rarely a small share of a corpus that
    // no fit on all content could read. Once a class shows clear control
    // flow, the rest (data) are not fitted.
    std::vector<int32_t> class_order;
    std::vector<std::vector<Span>> selections(static_cast<size_t>(classes.count));
    for (int32_t c = 0; c < classes.count; ++c) {
      if (classes.bytes[static_cast<size_t>(c)] < kMinClassBytes) continue;
      selections[static_cast<size_t>(c)] = ClassSelection(images, classes, c, kFallbackFitBudget);
      if (LooksUniform(selections[static_cast<size_t>(c)])) {
        std::printf("[evidence] content class %d: its bytes are as even as random bytes; not fitted\n", c + 1);
        continue;
      }
      class_order.push_back(c);
    }
    std::stable_sort(class_order.begin(), class_order.end(), [&](int32_t a, int32_t b) {
      return classes.bytes[static_cast<size_t>(a)] > classes.bytes[static_cast<size_t>(b)];
    });
    std::vector<bool> searched(static_cast<size_t>(classes.count), false);
    const auto run_class = [&](int32_t c, int32_t kicks, const char* how) {
      const double found = run_starts(
          selections[static_cast<size_t>(c)], " on content class " + std::to_string(c + 1) + how,
          [&](size_t s, uint32_t i) { return classes.Holds(c, s, i); }, kicks);
      strongest = std::max(strongest, found);
      if (kicks > 0) searched[static_cast<size_t>(c)] = true;
      return found;
    };
    const auto run_classes = [&](int32_t kicks, const char* how) {
      for (int32_t c : class_order) {
        if (strongest >= kClearFlow) break;
        if (searched[static_cast<size_t>(c)]) continue;
        const double found = run_class(c, kicks, how);
        // A class whose first fits show a trace of control flow is likely
        // the code: it is searched further at once, before the fits on the
        // other classes.
        if (kicks == 0 && found >= kTraceFlow && found < kClearFlow) run_class(c, kSearchKicks, ", searched further");
      }
    };
    run_classes(0, "");
    // No fit showed clear control flow: every ascent may have stopped short,
    // as on content that is mostly data, or too small for the lengths to
    // settle, where the right lengths only pay off together. The class fits
    // are searched further, or the fits on all content where no class is
    // large enough to be fitted on its own.
    if (strongest < kClearFlow) {
      if (!class_order.empty())
        run_classes(kSearchKicks, ", searched further");
      else if (!LooksUniform(all))
        run_starts(all, ", searched further", nullptr, kSearchKicks);
      else
        std::printf("[evidence] all content is as even as random bytes; not searched further\n");
    }
  }
  // The strongest starts go on to the refits on their code maps, whose
  // control flow stands out far more clearly than a first fit's; when the
  // first fits were all weak, several do.
  std::vector<size_t> order(copies.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return FlowStrength(rounds[a].flow) > FlowStrength(rounds[b].flow);
  });
  // Clear control flow in any first fit, the conditioned start's too, sends
  // the strongest alone.
  const double best_first = order.empty() ? 0.0 : FlowStrength(rounds[order[0]].flow);
  const size_t finalists = std::min(order.size(), best_first >= kClearFlow ? size_t{1} : kFinalists);
  std::vector<size_t> picked;
  for (size_t f = 0; f < finalists; ++f) {
    if (f > 0 && FlowStrength(rounds[order[f]].flow) <= 0.0) break;
    picked.push_back(order[f]);
  }
  // Each finalist refines its own copy, on kAnalysisThreads threads; the strongest wins,
  // the first of equals.
  std::vector<Round> refined(picked.size());
  std::vector<std::string> logs(picked.size());
  const auto refine = [&](size_t p) {
    const double first_strength = FlowStrength(rounds[picked[p]].flow);
    char line[96];
    std::snprintf(line, sizeof line, "[evidence] refining start %zu (control-flow evidence %.0f)\n", picked[p] + 1,
                  first_strength);
    logs[p] = line;
    refined[p] = RefineOnCode(copies[picked[p]], std::move(rounds[picked[p]]), logs[p], p == 0);
  };
  RunEach(kAnalysisThreads, static_cast<int32_t>(picked.size()), [&](int32_t p) { refine(static_cast<size_t>(p)); });
  Round best;
  double best_strength = -1.0;
  for (size_t p = 0; p < picked.size(); ++p) {
    std::fputs(logs[p].c_str(), stdout);
    if (FlowStrength(refined[p].flow) > best_strength) {
      best_strength = FlowStrength(refined[p].flow);
      best = std::move(refined[p]);
      images = std::move(copies[picked[p]]);
    }
  }
  if (best_strength > 0.0) best = RefitFromShortened(images, std::move(best));
  if (best_strength > 0.0) best = RefitFromField(images, std::move(best));
  if (best_strength > 0.0) best = RefitFromVectors(images, std::move(best));
  if (best_strength > 0.0 && !best.on_code_map) AddBranchesOnCodeMap(images, best);
  if (CodeBytes(images) < kMinCodeForRefit)
    model.undecided.push_back("code map too small for a refit on code only; lengths fitted on all content");
  return best;
}

// The final lengths, on the code map of the fitted ones, and the opcode set
// they trace: the lengths the fit left unsettled are guessed from the opcode
// field or the most common length, merged pairs the fit kept are split, a
// one-byte opcode read as a prefix is read alone and a prefix read as a
// one-byte opcode is read as one, and the images whose map starts an
// instruction whose length changed are traced again, the set decided on
// that map. gains: the fitted lengths' gains, which the opcodes'
// evidence reports. Prints what it changed.
OpcodeSet SettleLengths(std::vector<Image>& images, Round& round, bool order, std::array<double, 256>& gains) {
  TrimLeakedCode(images);
  OpcodeSet set = DecideOpcodeSet(images, round.flow);
  // The lengths the code map was traced with.
  const LengthModel traced = round.fit.model;
  // Opcodes of the set whose length the fit could not settle (seen too rarely
  // to weigh, or barely preferring one length) take the length their opcode
  // field gives, when the clearly fitted opcodes show such a field, or else
  // the length most of them share. A transfer's length is where its target
  // field ends: its targets settled it. The field also gives the lengths of
  // the opcodes that join the set later (see below).
  gains = LengthGains(round.selection, round.fit.model);
  const std::array<bool, 256> known = ClearlyFitted(round.fit.model, gains, set.in_set);
  std::array<bool, 256> unsettled{};
  for (int x = 0; x < 256; ++x)
    unsettled[static_cast<size_t>(x)] = !round.fit.model.IsPrefix(static_cast<uint8_t>(x)) &&
                                        !known[static_cast<size_t>(x)] &&
                                        round.flow.opcodes[static_cast<size_t>(x)].operand == OperandKind::kNone;
  const FieldLengths field = GuessLengthsByField(round.fit.model, known, unsettled);
  const auto guess_length = [&](int x) {
    return field.length[static_cast<size_t>(x)] != 0 ? field.length[static_cast<size_t>(x)] : field.common;
  };
  int32_t guessed = 0, by_group = 0;
  for (int x = 0; x < 256; ++x) {
    if (!unsettled[static_cast<size_t>(x)] || !set.in_set[static_cast<size_t>(x)]) continue;
    const uint8_t l = guess_length(x);
    if (l == 0) continue;
    round.fit.model.length[static_cast<size_t>(x)] = l;
    ++guessed;
    by_group += field.length[static_cast<size_t>(x)] != 0;
  }
  // A merged pair the fit kept, shown by what follows the hidden opcode.
  std::array<bool, 256> splittable{};
  for (int x = 0; x < 256; ++x)
    splittable[static_cast<size_t>(x)] =
        set.in_set[static_cast<size_t>(x)] && round.flow.opcodes[static_cast<size_t>(x)].operand == OperandKind::kNone;
  const Splits split = SplitBySuccessors(images, round.fit.model, splittable, field.group_length);
  std::vector<uint8_t> split_opcodes, split_to_field, split_idioms;
  for (int x = 0; x < 256; ++x) {
    const size_t ux = static_cast<size_t>(x);
    if (split.length[ux] == 0) continue;
    round.fit.model.length[ux] = split.length[ux];
    (split.to_field[ux] ? split_to_field
     : split.idiom[ux]  ? split_idioms
                        : split_opcodes)
        .push_back(static_cast<uint8_t>(x));
  }
  // A one-byte opcode the fit read as a prefix of whatever follows it.
  const std::array<bool, 256> unprefixed = UnprefixedOpcodes(images, round.fit.model, set.in_set);
  std::vector<uint8_t> unprefixed_opcodes;
  for (int x = 0; x < 256; ++x) {
    const size_t ux = static_cast<size_t>(x);
    if (!unprefixed[ux]) continue;
    round.fit.model.prefixed[ux].clear();
    round.fit.model.length[ux] = 1;
    unprefixed_opcodes.push_back(static_cast<uint8_t>(x));
  }
  // A prefix the fit read as a one-byte opcode, its second bytes as opcodes:
  // its table reads each second byte's instruction as the fit did, one byte
  // longer, and the prefix alone is taken to be as long as most of its
  // instructions.
  std::array<bool, 256> plain_candidates{};
  for (int x = 0; x < 256; ++x)
    plain_candidates[static_cast<size_t>(x)] = splittable[static_cast<size_t>(x)] &&
                                               !unprefixed[static_cast<size_t>(x)] &&
                                               round.flow.opcodes[static_cast<size_t>(x)].flow == FlowClass::kNone;
  const std::array<bool, 256> found_prefixes = PrefixesBySecondBytes(images, round.fit.model, plain_candidates);
  std::vector<uint8_t> prefix_opcodes;
  for (int x = 0; x < 256; ++x) {
    const size_t ux = static_cast<size_t>(x);
    if (!found_prefixes[ux]) continue;
    LengthModel& m = round.fit.model;
    std::vector<uint8_t> table = m.FollowTable();
    std::array<int64_t, kMaxLength + 1> totals{};
    for (const Image& image : images)
      for (uint32_t i = 0; i + 1 < image.size; ++i)
        if (image.bytes[i] == x && CountedStart(image, i, true)) ++totals[table[image.bytes[i + 1]]];
    m.prefixed[ux] = std::move(table);
    m.length[ux] = static_cast<uint8_t>(std::max_element(totals.begin() + 2, totals.end()) - totals.begin());
    prefix_opcodes.push_back(static_cast<uint8_t>(x));
  }
  // The code map the outputs carry is the final lengths' own: the guessed and
  // split lengths decode otherwise than the fitted ones did (the opcode a
  // merge hid starts instructions of its own, an unsettled length no longer
  // runs into data), so each image is traced again with them and the opcode
  // set is decided on that map. Its new members take the length the
  // unsettled ones took. An image none of whose instructions changed length
  // would trace the same way and keeps its map.
  std::array<bool, 256> changed{};
  for (size_t x = 0; x < 256; ++x)
    changed[x] = round.fit.model.length[x] != traced.length[x] ||
                 round.fit.model.IsPrefix(static_cast<uint8_t>(x)) != traced.IsPrefix(static_cast<uint8_t>(x));
  std::vector<size_t> retraced;
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    for (uint32_t i = 0; i < image.size; ++i)
      if (changed[image.bytes[i]] && CountedStart(image, i, true)) {
        retraced.push_back(s);
        break;
      }
  }
  RunEach(kAnalysisThreads, static_cast<int32_t>(retraced.size()), [&](int32_t k) {
    Image& image = images[retraced[static_cast<size_t>(k)]];
    std::vector<Image> one;
    one.push_back(std::move(image));
    TraceCode(one, round.fit.model, round.flow, order, true);
    image = std::move(one[0]);
  });
  const std::array<bool, 256> fitted_members = set.in_set;
  if (!retraced.empty()) {
    TrimLeakedCode(images);
    set = DecideOpcodeSet(images, round.flow);
  }
  std::vector<uint8_t> joined, left;
  for (int x = 0; x < 256; ++x) {
    const size_t ux = static_cast<size_t>(x);
    if (set.in_set[ux] == fitted_members[ux]) continue;
    (set.in_set[ux] ? joined : left).push_back(static_cast<uint8_t>(x));
    if (!set.in_set[ux] || !unsettled[ux]) continue;
    const uint8_t l = guess_length(x);
    if (l != 0) round.fit.model.length[ux] = l;
  }
  // A conditional return's sibling the fit read longer (too rare to settle)
  // is a return once it is guessed or split one byte long.
  for (int x = 0; x < 256; ++x) {
    FlowEvidence& ev = round.flow.opcodes[static_cast<size_t>(x)];
    if (ev.return_if_one_byte && ev.flow == FlowClass::kNone && round.fit.model.length[static_cast<size_t>(x)] == 1)
      ev.flow = FlowClass::kReturn;
  }
  if (field.mask != 0)
    std::printf("[evidence] opcode field 0x%02X predicts %.0f%% of the fitted lengths (one length alone %.0f%%); "
                "%d opcodes the fit left unsettled take its lengths\n",
                field.mask, 100.0 * field.accuracy, 100.0 * field.baseline, guessed);
  else if (by_group > 0)
    std::printf(
        "[evidence] no opcode field predicts the fitted lengths (one length alone %.0f%%); "
        "of %d opcodes the fit left unsettled, %d take the length their group agrees on under opcode "
        "field 0x%02X, the others the most common length\n",
        100.0 * field.baseline, guessed, by_group, field.group_mask);
  else if (guessed > 0)
    std::printf("[evidence] no opcode field predicts the fitted lengths (one length alone %.0f%%); "
                "%d opcodes the fit left unsettled take the most common length\n",
                100.0 * field.baseline, guessed);
  if (!split_opcodes.empty())
    std::printf("[evidence] opcode%s split where what follows is what follows that opcode elsewhere\n",
                HexList(split_opcodes).c_str());
  if (!split_idioms.empty())
    std::printf(
        "[evidence] opcode%s split to one byte, where one opcode follows them in most occurrences (a compiler's "
        "idiom)\n",
        HexList(split_idioms).c_str());
  if (!unprefixed_opcodes.empty())
    std::printf(
        "[evidence] prefix%s read as one byte long: each instruction it starts is one byte longer than the "
        "instruction after the prefix\n",
        HexList(unprefixed_opcodes).c_str());
  if (!prefix_opcodes.empty())
    std::printf("[evidence] opcode%s read as prefixes: several byte values start instructions only right after each\n",
                HexList(prefix_opcodes).c_str());
  if (!split_to_field.empty())
    std::printf(
        "[evidence] opcode%s split to the length opcode field 0x%02X gives their group, where one "
        "instruction follows them in most occurrences\n",
        HexList(split_to_field).c_str(), field.group_mask);
  if (!retraced.empty())
    std::printf(
        "[evidence] %zu images traced again with the final lengths: %llu code bytes; the opcode set gains%s and "
        "loses%s\n",
        retraced.size(), static_cast<unsigned long long>(CodeBytes(images)),
        joined.empty() ? " none" : HexList(joined).c_str(), left.empty() ? " none" : HexList(left).c_str());
  return set;
}

}  // namespace

EvidenceModel InduceEvidenceModel(const InductionContext& context) {
  EvidenceModel model;
  std::vector<Image> images = ReadImages(context);
  std::vector<uint64_t> content(images.size(), 0);
  uint64_t total_content = 0;
  for (size_t s = 0; s < images.size(); ++s) {
    for (uint8_t f : images[s].flags) content[s] += !(f & kFill);
    total_content += content[s];
  }
  const std::vector<size_t> chosen = AnalysisImages(images, content);
  std::vector<Image> analysed;
  for (size_t s : chosen) analysed.push_back(std::move(images[s]));
  if (analysed.empty()) analysed = AnalysisWindow(images, content);
  MarkRepeats(analysed);
  if (chosen.empty() && !analysed.empty())
    std::printf("[evidence] %zu samples, %llu content bytes; analysing the first %u bytes of one sample\n",
                images.size(), static_cast<unsigned long long>(total_content), analysed[0].size);
  else
    std::printf("[evidence] %zu samples, %llu content bytes; analysing %zu samples\n", images.size(),
                static_cast<unsigned long long>(total_content), analysed.size());
  Round round = Analyse(analysed, model);
  for (size_t k = 0; k < chosen.size(); ++k) images[chosen[k]] = std::move(analysed[k]);
  const bool flow_stands_out = FlowStrength(round.flow) >= kMinFlowStrength;
  if (!flow_stands_out) {
    bool claimed = false;
    for (FlowEvidence& ev : round.flow.opcodes) {
      claimed |= ev.flow != FlowClass::kNone || ev.operand != OperandKind::kNone;
      ev.flow = FlowClass::kNone;
      ev.operand = OperandKind::kNone;
      ev.barrier = false;
    }
    round.flow.main_call = -1;
    if (claimed)
      model.undecided.push_back(
          "control flow: no fit's transfers stand out from chance more than a search over many fits finds in random "
          "bytes");
  }

  // The result applied to the other images: decoding, load address, entries,
  // code map (a first map from every trusted reference, then one seeded only
  // from references inside it, so that data naming code does not make data
  // code). The analysed images keep the maps of their last round when the
  // control flow stands out. Each image is placed and traced on its own, on
  // kAnalysisThreads threads that each take the next image (sizes differ).
  // Without control flow, the analysed images' code maps go too: they are
  // decoded again like the others.
  std::vector<size_t> others;
  for (size_t s = 0; s < images.size(); ++s)
    if (!flow_stands_out || std::find(chosen.begin(), chosen.end(), s) == chosen.end()) others.push_back(s);
  const bool order = round.vote.big_endian;
  const auto apply = [&](Image& target) {
    std::vector<Image> one;
    one.push_back(std::move(target));
    SweepStarts(one[0], round.fit.model);
    VoteLoadBases(one, round.fit.model, &order);
    ResolveEntries(one, order);
    TraceCode(one, round.fit.model, round.flow, order, false);
    // With a first map, the image votes again with its code alone; when it
    // moves it is traced again and, with its new map, votes again.
    for (int32_t vote = 0; vote < kMaxCodeVotes; ++vote) {
      const std::vector<uint32_t> before = one[0].map.addresses;
      VoteLoadBases(one, round.fit.model, &order);
      if (one[0].map.addresses == before) break;
      ResolveEntries(one, order);
      TraceCode(one, round.fit.model, round.flow, order, false);
    }
    TraceCode(one, round.fit.model, round.flow, order, true);
    target = std::move(one[0]);
  };
  RunEach(kAnalysisThreads, static_cast<int32_t>(others.size()),
          [&](int32_t k) { apply(images[others[static_cast<size_t>(k)]]); });

  model.big_endian = round.vote.big_endian;
  const double winner = std::max(round.vote.excess_big, round.vote.excess_little);
  const double loser = std::min(round.vote.excess_big, round.vote.excess_little);
  if (winner <= 0.0 || loser >= kOrderMargin * winner)
    model.undecided.push_back("byte order: both orders explain about as many operand targets");
  if (round.flow.main_call < 0)
    model.undecided.push_back("no call: no transferring opcode's targets look like function entries");

  std::array<double, 256> gains{};
  const OpcodeSet set = SettleLengths(images, round, order, gains);
  if (set.from_sweep) model.undecided.push_back("opcode set taken from the linear decoding: the code map is too small");
  FillOpcodes(model, round, set, images, gains);

  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    SampleEvidence sample;
    sample.load_address = image.map.AddressOf(image.lead);
    sample.mapped_header = image.lead;
    sample.banked = image.map.addresses.size() > 1;
    if (sample.banked) {
      sample.bank_size = image.map.chunk_size;
      sample.bank_addresses = image.map.addresses;
    }
    sample.mirrored = image.map.mirrored;
    sample.base_confidence = image.map.found ? 1.0 - std::exp(-image.map.excess / 16.0) : 0.0;
    if (!image.map.found) model.undecided.push_back("sample " + std::to_string(s) + ": no load address explains its operands");
    for (uint32_t e : image.entries)
      if (e >= image.lead) sample.entry_points.push_back(e - image.lead);
    sample.code = CodeRegions(image);
    for (const CodeRegion& r : sample.code) sample.code_bytes += r.end - r.begin;
    model.samples.push_back(std::move(sample));
  }

  int32_t in_set = 0;
  std::array<int32_t, 5> per_class{};
  for (const OpcodeEvidence& op : model.opcodes) {
    if (!op.in_set) continue;
    ++in_set;
    ++per_class[static_cast<size_t>(op.flow)];
  }
  std::printf("[evidence] %s-endian operands; %lld instructions traced in %llu code bytes\n",
              model.big_endian ? "big" : "little", static_cast<long long>(set.instructions),
              static_cast<unsigned long long>(CodeBytes(images)));
  std::printf("[evidence] %d opcodes: %d %s, %d %s, %d %s, %d %s\n", in_set,
              per_class[static_cast<size_t>(FlowClass::kReturn)], FlowName(FlowClass::kReturn),
              per_class[static_cast<size_t>(FlowClass::kCall)], FlowName(FlowClass::kCall),
              per_class[static_cast<size_t>(FlowClass::kJump)], FlowName(FlowClass::kJump),
              per_class[static_cast<size_t>(FlowClass::kBranch)], FlowName(FlowClass::kBranch));
  return model;
}
