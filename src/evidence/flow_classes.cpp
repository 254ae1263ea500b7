#include "evidence/flow_classes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "evidence/load_base.h"

namespace evidence {

namespace {

// An operand test needs this many in-range targets; fewer cannot tell a
// transfer from chance.
constexpr int64_t kMinOperands = 8;
// An operand test needs this many distinct operand values: one value (a
// stack address, say, that happens to be the reset entry) is one piece of
// evidence however often it recurs.
constexpr int64_t kMinValues = 2;
// Other tests (barriers, entries, predecessors) need this many occurrences.
constexpr int64_t kMinOccurrences = 6;
// Hits above chance, in standard deviations, before a claim is made: far out
// of reach of the 256 opcodes' worth of multiple testing.
constexpr double kMinZ = 4.0;
// A transferring opcode's targets miss at most this share of what chance
// misses: data operands beat chance too when they point into code-like bytes,
// but they miss far more often.
constexpr double kMaxMissRatio = 0.35;
// Operands of few distinct values transfer only when their targets miss at
// most this share of what chance misses: decoding slips aside, a jump's
// target is always an instruction start.
constexpr double kCleanMissRatio = 0.1;
// A transfer this clear (twice the claim threshold) gauges the decoding's
// slips: whatever its targets miss, the decoding missed.
constexpr double kSlipGaugeZ = 2.0 * kMinZ;
// Slips are excused up to this share of operands; a decoding that slips more
// is too wrong for its misses to be excused.
constexpr double kMaxSlip = 0.1;
// Relative distances measured for the co-occurrence chance: a signed byte plus
// the longest instruction.
constexpr int32_t kMaxDistance = 128 + kMaxLength;
// At most this many starts feed the co-occurrence table.
constexpr int64_t kCooccurrenceStarts = 8000;
// Start density for absolute chance is taken per block of this many bytes.
constexpr uint32_t kDensityBlock = 256;
// A barrier: at least this share of successors are reached only as targets,
// and at least kBarrierLift times the share of all starts.
constexpr double kBarrierShare = 0.4;
constexpr double kBarrierLift = 2.5;
// A transfer ends a then-block when only the kThenBlock instructions before
// it name its successor (a branch there skips the block). On a code map, a
// transfer's barrier must also show on its other occurrences, by kThenBlockZ
// above the share of all starts: a conditional branch that ends then-blocks
// (a compare-and-branch after an earlier test) looks like a jump on those.
constexpr int32_t kThenBlock = 4;
constexpr double kThenBlockZ = 1.0;
// The main call: most of its targets follow a barrier, clearly more than the
// targets of the other transferring opcodes do.
constexpr double kMinEntryShare = 0.5;
constexpr double kEntryLift = 1.3;
// Another opcode is a call when at least this share of its targets are main
// call targets.
constexpr double kCallShare = 0.5;
// Without a known barrier, the call's targets must follow one one-byte opcode
// in at least this share of them, and at least kPrecedingLift times more often
// than that opcode's share of all starts. The share is far from all: functions
// also end in jumps, follow data, or return through another opcode.
constexpr double kPrecedingShare = 0.3;
constexpr double kPrecedingLift = 5.0;
// A one-byte barrier is a return when at least this share of its successors
// are call targets, and at least kReturnPeer of the best such share.
constexpr double kReturnShare = 0.2;
constexpr double kReturnPeer = 0.5;
// A one-byte barrier that ends the code of this many entry points, within
// kHandlerSteps instructions of them, is a return too.
constexpr int64_t kMinHandlers = 2;
// A one-byte barrier that is a whole function, called, at least
// kMinHandlers times and in this share of its occurrences, jumps through a
// register (a call through a pointer calls a one-instruction function that
// jumps there); a function that only returns is rarely called.
constexpr double kWholeFunctionShare = 0.1;
constexpr int32_t kHandlerSteps = 64;
// A one-byte opcode follows the branches' predecessors when its predecessors
// favour them by at least this many bits per occurrence, and by at least
// kConditionalPeer times what the branches' own predecessors do: a
// conditional return tests the flags the branches test, after the
// instructions that set them, while an opcode that merely shares some of
// their predecessors (a decrement after the loads a compare follows) favours
// them less. An opcode that itself precedes the branches that much more
// often than chance sets the flags they test (a compare, an "or" that tests
// a register): it follows the same loads the branches' predecessors follow,
// and is no conditional.
constexpr double kConditionalBits = 1.0;
constexpr double kConditionalPeer = 1.0;
// A conditional return seen fewer than kMinOccurrences times (a library
// routine's early exit, say) needs at least kMinConditionalStarts of them,
// after at least kMinValues different opcodes (a few occurrences after one
// opcode are one copied sequence), whose predecessors favour the branches'
// by kConditionalEvidence bits in all.
constexpr int64_t kMinConditionalStarts = 3;
constexpr double kConditionalEvidence = 12.0;
// Conditional branches come in families: the condition sits in a few bits of
// the opcode. At least kMinFamily branches of one length and field whose
// opcodes differ in so few bits that their family holds at most
// kFamilySpread times as many opcodes make a family (three in common use of
// a three-bit field's eight conditions do; three random opcodes almost never
// differ in only three bits); a member of it with
// that length whose displacements land on starts kFieldSiblingZ above chance
// (kSiblingZ where it extends the family's field) is a branch too (seen less
// often, or with targets the code map has not reached yet, it falls short
// of kMinZ). Families are read on the code map only: on
// a first decoding of all content a weak sibling could tip which fit wins.
constexpr int32_t kMinFamily = 3;
constexpr int32_t kFamilySpread = 3;
constexpr double kSiblingZ = 2.0;
// A member inside the field the family fills, read at the family's length,
// needs less: its slot is a condition's, and a few targets on starts where
// chance gives half (three of three give z 1.7, a little less where a
// target repeats) show a branch seen that rarely. An extension of the field
// needs kSiblingZ, and so does a member read at another length before its
// length is changed (one-byte opcodes read so beat 1.4 by chance).
constexpr double kFieldSiblingZ = 1.4;
// A family member is read on this many in-range targets: the family, not its
// own few targets, carries most of the evidence, and three targets that all
// land on starts still beat chance by kFieldSiblingZ.
constexpr int64_t kMinSiblingOperands = 3;

struct Interpretation {
  OperandKind kind;
  int32_t offset;
};

// Ways the operand bytes of a k-byte instruction can name a target.
std::vector<Interpretation> InterpretationsOf(int32_t k) {
  std::vector<Interpretation> out;
  for (int32_t j = 1; j < k; ++j) out.push_back({OperandKind::kRelative, j});
  for (int32_t j = 1; j + 1 < k; ++j) out.push_back({OperandKind::kAbsolute, j});
  return out;
}

const std::vector<Interpretation>& Interpretations(int32_t k) {
  static const std::array<std::vector<Interpretation>, kMaxLength + 1> kByLength = [] {
    std::array<std::vector<Interpretation>, kMaxLength + 1> table;
    for (int32_t l = 0; l <= kMaxLength; ++l) table[static_cast<size_t>(l)] = InterpretationsOf(l);
    return table;
  }();
  return kByLength[static_cast<size_t>(k)];
}

struct Tally {
  int64_t n = 0;
  int64_t h = 0;
  double e = 0.0;
  double v = 0.0;
  // The same, with the relative targets beyond the code map read against
  // the sweep's starts there (see Resolve): the opcode's own reading.
  int64_t own_h = 0;
  double own_e = 0.0;
  double own_v = 0.0;
  std::vector<uint64_t> targets;  // (image, offset) of every in-range target
  std::array<bool, 256> displacements{};  // relative: the operand values seen
  std::vector<uint32_t> words;            // absolute: the operand values seen
};

// Distinct entries of a list (the list is sorted).
int64_t Distinct(std::vector<uint64_t>& list) {
  std::sort(list.begin(), list.end());
  return std::unique(list.begin(), list.end()) - list.begin();
}

// Distinct operand values of a tally of the given kind of field.
double DistinctValues(Tally& t, OperandKind kind) {
  if (kind == OperandKind::kRelative)
    return static_cast<double>(std::count(t.displacements.begin(), t.displacements.end(), true));
  std::sort(t.words.begin(), t.words.end());
  return static_cast<double>(std::unique(t.words.begin(), t.words.end()) - t.words.begin());
}

// Offset of the start that ends right before t, or -1 (none, or t follows no content).
int64_t PreviousStart(const Image& image, const LengthModel& model, uint32_t t) {
  for (int32_t back = 1; back <= kMaxLength && back <= static_cast<int32_t>(t); ++back) {
    const uint32_t p = t - static_cast<uint32_t>(back);
    if (image.flags[p] & kFill) return -1;
    if ((image.flags[p] & kStart) && model.At(image.bytes + p, image.size - p) == back) return p;
  }
  return -1;
}

// P(start at s + d | start at s), d in [-kMaxDistance, kMaxDistance].
std::vector<double> StartCooccurrence(const std::vector<Image>& images, bool in_code) {
  int64_t total = 0;
  for (const Image& image : images)
    for (uint32_t i = 0; i < image.size; ++i) total += CountedStart(image, i, in_code);
  const int64_t stride = std::max<int64_t>(1, total / kCooccurrenceStarts);
  std::vector<int64_t> hits(2 * kMaxDistance + 1, 0), seen(2 * kMaxDistance + 1, 0);
  // Per byte of an image: 1 where it is content, 1 where a counted start is;
  // the sums over each sampled start's neighbourhood then run over plain bytes.
  std::vector<uint8_t> content, start;
  int64_t k = 0;
  for (const Image& image : images) {
    content.resize(image.size);
    start.resize(image.size);
    for (uint32_t i = 0; i < image.size; ++i) {
      content[i] = !(image.flags[i] & kFill);
      start[i] = content[i] && CountedStart(image, i, in_code);
    }
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, in_code) || (k++ % stride) != 0) continue;
      const int64_t lo = std::max<int64_t>(-kMaxDistance, -static_cast<int64_t>(i));
      const int64_t hi = std::min<int64_t>(kMaxDistance, static_cast<int64_t>(image.size) - 1 - i);
      for (int64_t d = lo; d <= hi; ++d) {
        seen[static_cast<size_t>(d + kMaxDistance)] += content[static_cast<size_t>(i + d)];
        hits[static_cast<size_t>(d + kMaxDistance)] += start[static_cast<size_t>(i + d)];
      }
    }
  }
  std::vector<double> p(hits.size(), 0.5);
  for (size_t d = 0; d < p.size(); ++d)
    if (seen[d] > 0) p[d] = static_cast<double>(hits[d]) / static_cast<double>(seen[d]);
  return p;
}

// Start densities of an image per block of kDensityBlock bytes: of the
// counted starts among its content, and on a code map also of the sweep's
// starts among the content outside the map.
struct Densities {
  std::vector<float> counted;
  std::vector<float> swept;
};

Densities BlockDensities(const Image& image, bool in_code) {
  const size_t blocks = (image.size + kDensityBlock - 1) / kDensityBlock;
  Densities d{std::vector<float>(blocks, 0.0f), std::vector<float>(in_code ? blocks : 0, 0.0f)};
  const auto share = [](uint32_t part, uint32_t whole) {
    return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole);
  };
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t starts = 0, content = 0, swept = 0, outside = 0;
    const uint32_t end = std::min<uint32_t>(image.size, static_cast<uint32_t>((b + 1) * kDensityBlock));
    for (uint32_t i = static_cast<uint32_t>(b * kDensityBlock); i < end; ++i) {
      if (image.flags[i] & kFill) continue;
      ++content;
      starts += CountedStart(image, i, in_code);
      if (in_code && !(image.flags[i] & kCode)) {
        ++outside;
        swept += (image.flags[i] & kStart) != 0;
      }
    }
    d.counted[b] = share(starts, content);
    if (in_code) d.swept[b] = share(swept, outside);
  }
  return d;
}

double ZScore(double hits, double expected, double variance) {
  return variance <= 0.0 ? (hits > expected ? 1e9 : 0.0) : (hits - expected) / std::sqrt(variance);
}

// Target offset and its chance of landing on a start, for one interpretation.
// A relative target beyond the code map is also read against the sweep's
// starts there: the map ends where the known transfers stop, and the code
// only a branch not yet known leads to (an else-block, the case after a
// compare-and-branch) lies beyond it, decoded by the sweep. Absolute targets
// are not: a pointer into data lands on a sweep start whenever the data's
// first bytes decode in step, as text after a terminator does.
struct Target {
  int64_t offset = -1;
  double chance = 0.0;
  bool beyond = false;        // a relative target outside the code map
  double swept_chance = 0.0;  // its chance of landing on a sweep start
};

Target Resolve(const Image& image, uint32_t i, int32_t k, Interpretation in, bool big_endian,
               const std::vector<double>& cooccurrence, const Densities& density) {
  Target t;
  if (i + static_cast<uint32_t>(in.offset) + (in.kind == OperandKind::kAbsolute ? 1u : 0u) >= image.size) return t;
  const uint8_t* op = image.bytes + i + in.offset;
  if (in.kind == OperandKind::kRelative) {
    const int32_t displacement = static_cast<int8_t>(op[0]);
    const int64_t off = static_cast<int64_t>(i) + k + displacement;
    if (off < 0 || off >= image.size) return t;
    t.offset = off;
    // The displacement counts from the next instruction, which starts
    // wherever this one does: chance is how often a start lies that far
    // from a start (a displacement of 0 always hits).
    t.chance = cooccurrence[static_cast<size_t>(displacement + kMaxDistance)];
  } else {
    t.offset = image.map.Resolve(Word(op, big_endian), i);
    if (t.offset >= 0) t.chance = density.counted[static_cast<size_t>(t.offset) / kDensityBlock];
  }
  if (in.kind == OperandKind::kRelative && t.offset >= 0 && !density.swept.empty() &&
      !(image.flags[static_cast<size_t>(t.offset)] & kCode)) {
    t.beyond = true;
    t.swept_chance = density.swept[static_cast<size_t>(t.offset) / kDensityBlock];
  }
  return t;
}

// Counts target t of the instruction at offset i of image s, read as in.
void AddTarget(Tally& tally, const Image& image, size_t s, uint32_t i, Interpretation in, const Target& t,
               bool big_endian, bool in_code) {
  ++tally.n;
  const bool hit = CountedStart(image, static_cast<uint32_t>(t.offset), in_code);
  tally.h += hit;
  tally.e += t.chance;
  tally.v += t.chance * (1.0 - t.chance);
  const double own_chance = t.beyond ? t.swept_chance : t.chance;
  tally.own_h += t.beyond ? (image.flags[static_cast<size_t>(t.offset)] & kStart) != 0 : hit;
  tally.own_e += own_chance;
  tally.own_v += own_chance * (1.0 - own_chance);
  tally.targets.push_back(static_cast<uint64_t>(s) << 32 | static_cast<uint64_t>(t.offset));
  const uint8_t* field = image.bytes + i + static_cast<uint32_t>(in.offset);
  if (in.kind == OperandKind::kRelative) tally.displacements[field[0]] = true;
  else tally.words.push_back(Word(field, big_endian));
}

// A tally's z-scores. Occurrences naming the same target are one piece of
// evidence, not many: the z-score is scaled down by the share of distinct
// targets. Relative operands of one value are one piece of evidence too: a
// constant (an address in a short field, a count) read as a displacement
// lands wherever the idiom it belongs to puts code, again and again; value_z
// also scales a relative field's z by its share of distinct values.
struct TallyScore {
  double z = 0.0;
  double value_z = 0.0;
  double own_z = 0.0;        // the same two for the opcode's own reading (Tally::own_h)
  double own_value_z = 0.0;
  double values = 0.0;  // distinct operand values
};

TallyScore Score(Tally& t, OperandKind kind) {
  TallyScore score;
  const double distinct = static_cast<double>(Distinct(t.targets));
  score.values = DistinctValues(t, kind);
  const double n = static_cast<double>(t.n);
  const double scale = std::sqrt(distinct / n);
  const double value_scale = kind == OperandKind::kRelative ? std::sqrt(std::min(distinct, score.values) / n) : scale;
  const double raw_z = ZScore(static_cast<double>(t.h), t.e, t.v);
  const double own_raw_z = ZScore(static_cast<double>(t.own_h), t.own_e, t.own_v);
  score.z = raw_z * scale;
  score.value_z = raw_z * value_scale;
  score.own_z = own_raw_z * scale;
  score.own_value_z = own_raw_z * value_scale;
  return score;
}

// Whether offset at lies beyond the code map, just after a barrier: where
// code that only a branch not yet known leads to begins.
bool AfterABarrierBeyondTheMap(const Image& image, const LengthModel& model, const std::array<bool, 256>& barrier,
                               uint32_t at) {
  if (image.flags[at] & kCode) return false;
  const int64_t p = PreviousStart(image, model, at);
  return p >= 0 && barrier[image.bytes[static_cast<size_t>(p)]];
}

// A branch not yet known leads to code the map has not reached yet: an
// else-block, the code after a jump or a return. Its targets beyond the map
// that follow a barrier are no misses, so they are left out of the reading
// of every opcode that may be a family member (reads, value_zs; see
// AddBranchSiblings). A field of other values lands there no more often than
// anywhere else: leaving those targets out does not favour it.
void ReadBeyondTheMap(const std::vector<Image>& images, const LengthModel& model, bool big_endian,
                      const std::array<FlowEvidence, 256>& ops, const std::array<bool, 256>& barrier,
                      const std::vector<double>& cooccurrence, const std::vector<Densities>& densities,
                      std::array<FlowEvidence, 256>& reads, std::array<double, 256>& value_zs) {
  std::array<Tally, 256> tallies{};
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, true)) continue;
      const uint8_t y = image.bytes[i];
      const FlowEvidence& read = reads[y];
      if (ops[y].flow != FlowClass::kNone || model.IsPrefix(y) || read.in_range == 0 ||
          (read.operand != OperandKind::kRelative && read.operand != OperandKind::kAbsolute))
        continue;
      const Interpretation way{read.operand, read.operand_offset};
      const Target t = Resolve(image, i, model.length[y], way, big_endian, cooccurrence, densities[s]);
      if (t.offset < 0 || AfterABarrierBeyondTheMap(image, model, barrier, static_cast<uint32_t>(t.offset))) continue;
      AddTarget(tallies[y], image, s, i, way, t, big_endian, true);
    }
  }
  for (int y = 0; y < 256; ++y) {
    Tally& t = tallies[static_cast<size_t>(y)];
    FlowEvidence& read = reads[static_cast<size_t>(y)];
    if (read.in_range == 0 || t.n == read.in_range) continue;
    read.in_range = t.n;
    read.hits = t.h;
    read.expected = t.e;
    if (t.n < kMinSiblingOperands) {
      read.z = value_zs[static_cast<size_t>(y)] = 0.0;
      continue;
    }
    const TallyScore score = Score(t, read.operand);
    read.z = score.z;
    value_zs[static_cast<size_t>(y)] = score.value_z;
  }
}

// Members of a family of branches (see kMinFamily) whose own targets beat
// chance, if not by kMinZ, become branches. A family is read among the
// branches of one kind of target field (relative or absolute), one length and
// one field offset: a processor's short relative and long absolute
// conditional branches each have their condition field.
struct Family {
  OperandKind kind;
  int32_t length, offset;
  int first = -1;
  int32_t members = 0;
  uint32_t differ = 0;  // the bits the members' opcodes differ in
};

// A family's field holds at most kFamilySpread opcodes per member.
bool Dense(uint32_t field, int32_t members) { return (1 << std::popcount(field)) <= kFamilySpread * members; }

// Where opcode y stands to family f: outside it, inside its field, or in the
// field extended by the bit next to either end. The common conditions need
// not use the field's end bits: a sibling may extend it so, if the family,
// the sibling counted, stays dense. That doubles the opcodes tried, so such a
// sibling must beat chance on distinct operand values: a field of a few
// recurring small values (a pointer, a constant) read as a displacement
// lands on starts as often as a branch does.
enum class Membership { kOutside, kInField, kExtension };
Membership MemberOf(const Family& f, int y) {
  const uint32_t extra = static_cast<uint32_t>(y ^ f.first) & ~f.differ & 0xFFu;
  if (extra == 0) return Membership::kInField;
  const uint32_t below = (f.differ & (0u - f.differ)) >> 1;
  const uint32_t above = (1u << std::bit_width(f.differ)) & 0xFFu;
  return (extra == below || extra == above) && Dense(f.differ | extra, f.members + 1) ? Membership::kExtension
                                                                                       : Membership::kOutside;
}

// The families of at least kMinFamily members the classified branches form.
std::vector<Family> BranchFamilies(const std::array<FlowEvidence, 256>& ops, const LengthModel& model) {
  // A field is a run of adjacent bits, and the members seen need not differ
  // in all of them: the bits between the lowest and the highest they differ
  // in belong to the field too.
  const auto run = [](uint32_t differ) {
    return differ == 0 ? 0u : (2u << (std::bit_width(differ) - 1)) - (1u << std::countr_zero(differ));
  };
  // Branches of one kind, length and field offset, each its own family at
  // first. An instruction set may hold several families of one shape (the
  // flag conditions and the signed ones, say) far apart in the opcode map,
  // so families are joined pairwise, the pair with the narrowest joint field
  // first, while the joint field stays dense.
  std::vector<Family> families;
  for (int x = 0; x < 256; ++x) {
    const FlowEvidence& ev = ops[static_cast<size_t>(x)];
    if (ev.flow != FlowClass::kBranch || (ev.operand != OperandKind::kRelative && ev.operand != OperandKind::kAbsolute))
      continue;
    families.push_back(Family{ev.operand, model.length[static_cast<size_t>(x)], ev.operand_offset, x, 1, 0});
  }
  for (;;) {
    size_t best_a = 0, best_b = 0;
    int best_width = 9;
    for (size_t a = 0; a < families.size(); ++a)
      for (size_t b = a + 1; b < families.size(); ++b) {
        const Family& fa = families[a];
        const Family& fb = families[b];
        if (fa.kind != fb.kind || fa.length != fb.length || fa.offset != fb.offset) continue;
        const uint32_t field = run(fa.differ | fb.differ | static_cast<uint32_t>(fa.first ^ fb.first));
        const int width = std::popcount(field);
        if (width < best_width && Dense(field, fa.members + fb.members)) {
          best_width = width;
          best_a = a;
          best_b = b;
        }
      }
    if (best_width > 8) break;
    Family& into = families[best_a];
    const Family& from = families[best_b];
    into.differ = run(into.differ | from.differ | static_cast<uint32_t>(into.first ^ from.first));
    into.members += from.members;
    families.erase(families.begin() + static_cast<std::ptrdiff_t>(best_b));
  }
  std::erase_if(families, [](const Family& f) { return f.members < kMinFamily; });
  // An unconditional jump of the family's shape is often its "always"
  // condition: it widens the field it sits in or next to.
  for (Family& f : families) {
    for (int y = 0; y < 256; ++y) {
      const FlowEvidence& ev = ops[static_cast<size_t>(y)];
      if (ev.flow != FlowClass::kJump || ev.operand != f.kind || ev.operand_offset != f.offset ||
          model.length[static_cast<size_t>(y)] != f.length || MemberOf(f, y) == Membership::kOutside)
        continue;
      f.differ = run(f.differ | static_cast<uint32_t>(y ^ f.first));
      ++f.members;
    }
  }
  return families;
}

// Returns the families of at least kMinFamily members.
std::vector<Family> AddBranchSiblings(std::array<FlowEvidence, 256>& ops, const std::array<FlowEvidence, 256>& reads,
                                      const std::array<double, 256>& value_zs, const LengthModel& model) {
  const std::vector<Family> families = BranchFamilies(ops, model);
  for (const Family& f : families) {
    for (int y = 0; y < 256; ++y) {
      FlowEvidence& ev = ops[static_cast<size_t>(y)];
      const FlowEvidence& read = reads[static_cast<size_t>(y)];
      const Membership member = MemberOf(f, y);
      const bool extends = member == Membership::kExtension;
      if (member == Membership::kOutside || ev.flow != FlowClass::kNone || model.IsPrefix(static_cast<uint8_t>(y)) ||
          model.length[static_cast<size_t>(y)] != f.length || read.operand != f.kind ||
          read.operand_offset != f.offset ||
          (extends ? value_zs[static_cast<size_t>(y)] < kSiblingZ : read.z < kFieldSiblingZ))
        continue;
      ev.operand = read.operand;
      ev.operand_offset = read.operand_offset;
      ev.operand_bytes = read.operand_bytes;
      ev.in_range = read.in_range;
      ev.hits = read.hits;
      ev.expected = read.expected;
      ev.z = read.z;
      ev.flow = FlowClass::kBranch;
    }
  }
  return families;
}

// Conditional returns test the branches' conditions: where the opcode of a
// conditional return differs from others only in a branch family's
// condition field, those others are the returns on the other conditions,
// each too rare to show by itself. One of them that is no barrier, seen
// kMinConditionalStarts times, whose predecessors favour the branches' by
// kConditionalBits per occurrence (and which does not itself precede them),
// is a conditional return too, once it is read as one byte: a rare branch of
// a family beside the returns' follows the same predecessors, and only its
// length (its target field) tells it apart.
void AddConditionalReturnSiblings(std::array<FlowEvidence, 256>& ops, const std::vector<Family>& families,
                                  const std::array<bool, 256>& conditional, const std::array<double, 256>& follows,
                                  const std::array<double, 256>& lift, const std::array<bool, 256>& barrier,
                                  const LengthModel& model) {
  // The returns' opcodes lie beside the families, outside them: an opcode
  // inside a family (or next to its field) is a branch of its own, if anything.
  const auto in_a_family = [&](int y) {
    return std::any_of(families.begin(), families.end(),
                       [&](const Family& f) { return MemberOf(f, y) != Membership::kOutside; });
  };
  for (int r = 0; r < 256; ++r) {
    if (!conditional[static_cast<size_t>(r)] || in_a_family(r)) continue;
    for (const Family& f : families) {
      for (int y = 0; y < 256; ++y) {
        const size_t uy = static_cast<size_t>(y);
        FlowEvidence& ev = ops[uy];
        if (((y ^ r) & ~static_cast<int>(f.differ)) != 0 || in_a_family(y) || ev.flow != FlowClass::kNone ||
            barrier[uy] || model.IsPrefix(static_cast<uint8_t>(y)) || ev.starts < kMinConditionalStarts ||
            follows[uy] < kConditionalBits || lift[uy] >= kConditionalBits)
          continue;
        ev.follows_branch = follows[uy];
        if (model.length[uy] == 1)
          ev.flow = FlowClass::kReturn;
        else
          ev.return_if_one_byte = true;
      }
    }
  }
}

// A rare member of a family that the length fit read at another length (a
// branch seen a few times, merged with what follows it) is read at the
// family's length and field; when its targets beat chance there as a
// sibling's must (see AddBranchSiblings), the family's length is the one it
// is given. Only an opcode inside the field is read so: one that would
// extend the field claims its length on too little (the generated sets'
// rare conditions lost lengths to such readings). Its targets beyond the map
// that follow a barrier are left out, as a sibling's are (ReadBeyondTheMap).
std::array<uint8_t, 256> ReadAtFamilyLengths(const std::vector<Image>& images, const LengthModel& model,
                                             bool big_endian, const std::array<FlowEvidence, 256>& ops,
                                             const std::vector<Family>& families, const std::array<bool, 256>& barrier,
                                             const std::vector<double>& cooccurrence,
                                             const std::vector<Densities>& densities) {
  std::array<const Family*, 256> family_of{};
  for (const Family& f : families)
    for (int y = 0; y < 256; ++y)
      if (MemberOf(f, y) == Membership::kInField && ops[static_cast<size_t>(y)].flow == FlowClass::kNone &&
          !model.IsPrefix(static_cast<uint8_t>(y)) && model.length[static_cast<size_t>(y)] != f.length &&
          !model.pinned[static_cast<size_t>(y)])
        family_of[static_cast<size_t>(y)] = &f;
  std::array<Tally, 256> tallies{};
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, true)) continue;
      const Family* f = family_of[image.bytes[i]];
      if (f == nullptr) continue;
      const Interpretation way{f->kind, f->offset};
      const Target t = Resolve(image, i, f->length, way, big_endian, cooccurrence, densities[s]);
      if (t.offset < 0 || AfterABarrierBeyondTheMap(image, model, barrier, static_cast<uint32_t>(t.offset))) continue;
      AddTarget(tallies[image.bytes[i]], image, s, i, way, t, big_endian, true);
    }
  }
  std::array<uint8_t, 256> lengths{};
  for (int y = 0; y < 256; ++y) {
    Tally& t = tallies[static_cast<size_t>(y)];
    const Family* f = family_of[static_cast<size_t>(y)];
    if (f == nullptr || t.n < kMinSiblingOperands) continue;
    const TallyScore score = Score(t, f->kind);
    if (score.z >= kSiblingZ) lengths[static_cast<size_t>(y)] = static_cast<uint8_t>(f->length);
  }
  return lengths;
}

// A one-byte opcode that follows what the branches follow is a conditional
// return, or a relative branch the fit read one byte short: only its target
// field tells them apart. Each candidate is read at the shape of the
// commonest relative branch (its length, its field's offset); where
// kMinOperands targets or more beat chance by kMinZ there, as a transfer's
// must, that length is returned for it (0 elsewhere, and for all without a
// relative branch).
std::array<uint8_t, 256> ReadShortBranches(const std::vector<Image>& images, const LengthModel& model, bool big_endian,
                                           bool in_code, const std::array<FlowEvidence, 256>& ops,
                                           const std::array<bool, 256>& candidates,
                                           const std::vector<double>& cooccurrence,
                                           const std::vector<Densities>& densities) {
  std::array<uint8_t, 256> lengths{};
  int shape = -1;
  for (int x = 0; x < 256; ++x)
    if (ops[static_cast<size_t>(x)].flow == FlowClass::kBranch &&
        ops[static_cast<size_t>(x)].operand == OperandKind::kRelative &&
        (shape < 0 || ops[static_cast<size_t>(x)].starts > ops[static_cast<size_t>(shape)].starts))
      shape = x;
  if (shape < 0 || std::find(candidates.begin(), candidates.end(), true) == candidates.end()) return lengths;
  const Interpretation way{OperandKind::kRelative, ops[static_cast<size_t>(shape)].operand_offset};
  const int32_t length = model.length[static_cast<size_t>(shape)];
  std::array<Tally, 256> tallies{};
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!candidates[image.bytes[i]] || !CountedStart(image, i, in_code)) continue;
      const Target t = Resolve(image, i, length, way, big_endian, cooccurrence, densities[s]);
      if (t.offset >= 0) AddTarget(tallies[image.bytes[i]], image, s, i, way, t, big_endian, in_code);
    }
  }
  for (size_t x = 0; x < 256; ++x)
    if (tallies[x].n >= kMinOperands && Score(tallies[x], OperandKind::kRelative).z >= kMinZ)
      lengths[x] = static_cast<uint8_t>(length);
  return lengths;
}

// One classification, step by step: each step reads what the ones before it
// decided and adds its own.
//  1. ReadOperands: every opcode's operand readings against chance; the
//     transfers, whose targets beat it clearly.
//  2. NameTargets: the transfers' targets, and how often each is named.
//  3. FindBarriers: the opcodes control does not fall through.
//  4. FindMainCall: the transfer whose targets are function entries.
//  5. ClassifyTransfers: calls and branches, and the loads of code addresses.
//  6. FindReturns: the one-byte barriers that return.
//  7. FindConditionalReturns: the one-byte opcodes that follow what the
//     branches follow.
//  8. ReadFamilies (on a code map): the branch families and their rarer
//     members, and the returns on the other conditions.
class FlowClassifier {
 public:
  FlowClassifier(std::vector<Image>& images, const LengthModel& model, bool big_endian, Counting counting,
                 int32_t known_call)
      : images(images),
        model(model),
        big_endian(big_endian),
        counting(counting),
        known_call(known_call),
        in_code(counting == Counting::kCodeMap),
        tally_marked(counting == Counting::kMarkedClass),
        cooccurrence(StartCooccurrence(images, in_code)) {}

  FlowResult Run() {
    ReadOperands();
    NameTargets();
    FindBarriers();
    FindMainCall();
    ClassifyTransfers();
    FindReturns();
    FindConditionalReturns();
    if (counting == Counting::kCodeMap) ReadFamilies();
    return std::move(result);
  }

 private:
  int32_t LengthAt(const Image& image, uint32_t i) const { return model.At(image.bytes + i, image.size - i); }

  void ReadOperands() {
    // Operand targets against chance, every interpretation of every opcode.
    for (const Image& image : images) densities.push_back(BlockDensities(image, in_code));
    for (size_t s = 0; s < images.size(); ++s) {
      const Image& image = images[s];
      for (uint32_t i = 0; i < image.size; ++i) {
        if (!CountedStart(image, i, in_code)) continue;
        const uint8_t x = image.bytes[i];
        ++ops[x].starts;
        // A prefix's operands sit at offsets its second byte decides: no
        // single field of the first byte names targets.
        if (model.IsPrefix(x) || (tally_marked && !(image.flags[i] & kCode))) continue;
        const int32_t k = model.length[x];
        const auto& ways = Interpretations(k);
        for (size_t w = 0; w < ways.size(); ++w) {
          const Target t = Resolve(image, i, k, ways[w], big_endian, cooccurrence, densities[s]);
          if (t.offset < 0) continue;
          AddTarget(tallies[x][w], image, s, i, ways[w], t, big_endian, in_code);
        }
      }
    }
    std::array<double, 256> value_zs{};
    std::array<int64_t, 256> values_seen{};
    // Every opcode's best reading on kMinSiblingOperands in-range targets or
    // more, with its z on distinct operand values: the branch families below
    // read their members on these. They read targets beyond the code map as
    // misses (but for those ReadBeyondTheMap leaves out): against a sibling's
    // lower bar, the sweep's starts there would let too many fields through.
    for (int x = 0; x < 256; ++x) {
      const auto& ways = Interpretations(model.length[x]);
      FlowEvidence& ev = ops[x];
      double best_z = -1e300;
      double value_z = 0.0;
      for (size_t w = 0; w < ways.size(); ++w) {
        Tally& t = tallies[x][w];
        if (t.n < kMinSiblingOperands) continue;
        const TallyScore score = Score(t, ways[w].kind);
        // This way's reading, into the sibling reading or the opcode's own.
        const auto read_into = [&](FlowEvidence& e, double z, int64_t hits, double expected) {
          e.operand = ways[w].kind;
          e.operand_offset = ways[w].offset;
          e.operand_bytes = ways[w].kind == OperandKind::kAbsolute ? 2 : 1;
          e.in_range = t.n;
          e.hits = hits;
          e.expected = expected;
          e.z = z;
        };
        if (sibling_reads[x].in_range == 0 || score.z > sibling_reads[x].z) {
          read_into(sibling_reads[x], score.z, t.h, t.e);
          sibling_value_zs[x] = score.value_z;
        }
        if (t.n < kMinOperands || score.own_z <= best_z) continue;
        best_z = score.own_z;
        best_way[x] = w;
        read_into(ev, score.own_z, t.own_h, t.own_e);
        values_seen[x] = static_cast<int64_t>(score.values);
        value_z = score.own_value_z;
      }
      value_zs[x] = value_z;
    }
    // Misses a decoding's slips cause, as a share of operands: a slip puts the
    // decoding beside a true start, so every transfer's targets miss that often
    // whatever they are. The clearest transfer shows it: its other misses are few.
    double slip = 1.0;
    for (int x = 0; x < 256; ++x) {
      const FlowEvidence& ev = ops[x];
      if (ev.in_range >= kMinOperands && ev.z >= kSlipGaugeZ)
        slip = std::min(slip, static_cast<double>(ev.in_range - ev.hits) / static_cast<double>(ev.in_range));
    }
    slip = slip > kMaxSlip ? 0.0 : slip;
    for (int x = 0; x < 256; ++x) {
      FlowEvidence& ev = ops[x];
      const double chance_misses = static_cast<double>(ev.in_range) - ev.expected;
      const double misses = static_cast<double>(ev.in_range - ev.hits) - slip * static_cast<double>(ev.in_range);
      // Few operand values must make up for it by almost never missing.
      transfers[x] = ev.in_range >= kMinOperands && values_seen[x] >= kMinValues && ev.z >= kMinZ &&
                     misses <= kMaxMissRatio * chance_misses &&
                     (value_zs[x] >= kMinZ || misses <= kCleanMissRatio * chance_misses);
      // Clearly above chance, with many values, but missing too often: the
      // misses of a call in a first decoding whose function entries follow data
      // the decoding is out of step in. What precedes its targets may still
      // show it is the call (below).
      missing[x] = !transfers[x] && ev.in_range >= kMinOperands && ev.z >= kMinZ && value_zs[x] >= kMinZ;
      if (!transfers[x] && !missing[x]) ev.operand = OperandKind::kNone;
    }
  }

  void NameTargets() {
    // Targets of the transferring opcodes, per opcode (image, offset) pairs.
    for (Image& image : images)
      for (uint8_t& f : image.flags) f &= static_cast<uint8_t>(~kTarget);
    // How many instructions name each offset (saturating): a successor named
    // only by its own instruction is no sign of a barrier.
    namers.assign(images.size(), {});
    for (size_t s = 0; s < images.size(); ++s) {
      Image& image = images[s];
      namers[s].assign(image.size, 0);
      for (uint32_t i = 0; i < image.size; ++i) {
        if (!CountedStart(image, i, in_code) || !transfers[image.bytes[i]]) continue;
        const uint8_t x = image.bytes[i];
        const int64_t t = OperandTarget(image, i, model.length[x], ops[x], big_endian);
        if (t < 0 || !CountedStart(image, static_cast<uint32_t>(t), in_code)) continue;
        image.flags[static_cast<size_t>(t)] |= kTarget;
        uint8_t& count = namers[s][static_cast<size_t>(t)];
        count = static_cast<uint8_t>(std::min(count + 1, 255));
        targets[x].emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(t));
        reach[x].push_back(static_cast<uint32_t>(std::llabs(t - static_cast<int64_t>(i))));
      }
    }
    // Every naming, repeats kept: a function is called from many places.
    namings = targets;
    for (auto& list : targets) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }

  void FindBarriers() {
    // Barriers: successors reached only as targets, against the share of all
    // starts. A copy of shared content (a runtime every image holds) is one
    // more copy, not one more test: the barrier counts read each stretch once.
    int64_t barrier_starts = 0, barrier_targets = 0;
    std::array<int64_t, 256> barrier_hits{}, barrier_n{}, then_block_ends{};
    for (size_t s = 0; s < images.size(); ++s) {
      const Image& image = images[s];
      int64_t previous = -1;  // the last counted start
      // The run of instructions that ends just before this one, most recent
      // first, each ending where the next starts (-1 past its beginning).
      std::array<int64_t, kThenBlock> run{};
      run.fill(-1);
      for (uint32_t i = 0; i < image.size; ++i) {
        if (!CountedStart(image, i, in_code)) continue;
        // The instruction just before this one, when it ends here.
        const int64_t before =
            previous >= 0 && previous + LengthAt(image, static_cast<uint32_t>(previous)) == i ? previous : -1;
        if (before < 0) run.fill(-1);
        std::rotate(run.rbegin(), run.rbegin() + 1, run.rend());
        run[0] = before;
        previous = i;
        ++all_starts;
        if (image.flags[i] & kRepeat) continue;
        ++barrier_starts;
        barrier_targets += (image.flags[i] & kTarget) != 0;
        const uint8_t x = image.bytes[i];
        const uint64_t next = static_cast<uint64_t>(i) + static_cast<uint64_t>(LengthAt(image, i));
        // An entry point after it is reached from outside, like a target.
        bool barrier = next >= image.size || (image.flags[next] & kFill) ||
                       std::find(image.entries.begin(), image.entries.end(), next) != image.entries.end();
        if (!barrier && (image.flags[next] & kTarget)) {
          const bool names_next = transfers[x] && OperandTarget(image, i, model.length[x], ops[x], big_endian) ==
                                                      static_cast<int64_t>(next);
          // A transfer just before it that lands just after it skips it: the
          // skipped instruction runs on some paths, which says nothing of what
          // follows it. Only an opcode without a target field of its own, whose
          // barrier is all the evidence it has, discounts such a skip.
          const auto skips = [&] {
            if (before < 0 || transfers[x]) return false;
            const uint8_t p = image.bytes[static_cast<size_t>(before)];
            return transfers[p] && OperandTarget(image, static_cast<uint32_t>(before), model.length[p], ops[p],
                                                 big_endian) == static_cast<int64_t>(next);
          };
          barrier = namers[s][next] > (names_next ? 1 : 0) + (skips() ? 1 : 0);
          if (in_code && barrier && transfers[x]) {
            int32_t near = names_next ? 1 : 0;
            for (int64_t p : run) {
              if (p < 0) break;
              const uint8_t y = image.bytes[static_cast<size_t>(p)];
              near += transfers[y] && OperandTarget(image, static_cast<uint32_t>(p), model.length[y], ops[y],
                                                    big_endian) == static_cast<int64_t>(next);
            }
            then_block_ends[x] += namers[s][next] <= near;
          }
        }
        barrier_hits[x] += barrier;
        ++barrier_n[x];
      }
    }
    const double base_rate =
        barrier_starts == 0 ? 0.0 : static_cast<double>(barrier_targets) / static_cast<double>(barrier_starts);
    result.target_rate = base_rate;
    for (int x = 0; x < 256; ++x) {
      FlowEvidence& ev = ops[x];
      if (barrier_n[x] == 0) continue;
      const double n = static_cast<double>(barrier_n[x]);
      ev.barrier_share = static_cast<double>(barrier_hits[x]) / n;
      ev.barrier_z = ZScore(static_cast<double>(barrier_hits[x]), n * base_rate, n * base_rate * (1.0 - base_rate));
      ev.barrier = barrier_n[x] >= kMinOccurrences && ev.barrier_share >= kBarrierShare &&
                   ev.barrier_share >= kBarrierLift * base_rate && ev.barrier_z >= kMinZ;
      if (ev.barrier && then_block_ends[x] > 0) {
        const double others = n - static_cast<double>(then_block_ends[x]);
        const double other_hits = static_cast<double>(barrier_hits[x] - then_block_ends[x]);
        ev.barrier = ZScore(other_hits, others * base_rate, others * base_rate * (1.0 - base_rate)) >= kThenBlockZ;
      }
      barrier[x] = ev.barrier;
    }
  }

  void FindMainCall() {
    // Function entries: targets that follow a barrier or no content.
    const auto follows_barrier = [&](const std::pair<uint32_t, uint32_t>& target) {
      const Image& image = images[target.first];
      if (target.second == 0 || (image.flags[target.second - 1] & kFill)) return true;
      const int64_t p = PreviousStart(image, model, target.second);
      return p >= 0 && barrier[image.bytes[static_cast<size_t>(p)]];
    };
    int64_t pooled_entries = 0, pooled_targets = 0;
    for (int x = 0; x < 256; ++x) {
      if (!transfers[x] || barrier[x] || targets[x].empty()) continue;
      int64_t entries = 0;
      for (const auto& t : targets[x]) entries += follows_barrier(t);
      ops[x].entry_share = static_cast<double>(entries) / static_cast<double>(targets[x].size());
      pooled_entries += entries;
      pooled_targets += static_cast<int64_t>(targets[x].size());
    }
    // The call is the opcode that names function entries most often: a
    // function is entered from many call sites, the target of a branch after a
    // jump (an else branch) from one or two.
    int64_t main_namings = 0;
    for (int x = 0; x < 256; ++x) {
      if (!transfers[x] || barrier[x] || static_cast<int64_t>(targets[x].size()) < kMinOperands ||
          ops[x].entry_share < kMinEntryShare)
        continue;
      int64_t entry_namings = 0;
      for (const auto& t : namings[x]) entry_namings += follows_barrier(t);
      if (main_call < 0 || entry_namings > main_namings) {
        main_call = x;
        main_namings = entry_namings;
      }
    }
    // The call an earlier decoding found stays the call while its targets still
    // mostly follow barriers: a refit moves the entries of other opcodes too.
    if (known_call >= 0 && transfers[known_call] && !barrier[known_call] &&
        static_cast<int64_t>(targets[known_call].size()) >= kMinOperands &&
        ops[known_call].entry_share >= kMinEntryShare)
      main_call = known_call;
    if (main_call >= 0) {
      const int64_t own = static_cast<int64_t>(targets[main_call].size());
      const int64_t others = pooled_targets - own;
      const double others_share =
          others <= 0
              ? 0.0
              : static_cast<double>(pooled_entries - static_cast<int64_t>(ops[main_call].entry_share * own + 0.5)) /
                    static_cast<double>(others);
      if (ops[main_call].entry_share < kMinEntryShare || ops[main_call].entry_share < kEntryLift * others_share)
        main_call = -1;
    }
    // Without a known barrier, function entries show in what precedes them:
    // the call's targets mostly follow one and the same one-byte opcode, the
    // previous function's return, far more often than its share of all starts.
    // That opcode is then a barrier too. Only on a first decoding: on a code
    // map the barriers are measured from the code itself.
    if (main_call < 0 && all_starts > 0 && counting != Counting::kCodeMap) {
      double best_score = 0.0, best_share = 0.0;
      int best_return = -1;
      std::vector<std::pair<uint32_t, uint32_t>> best_targets;
      for (int x = 0; x < 256; ++x) {
        if (barrier[x] || !(transfers[x] || missing[x])) continue;
        // A candidate whose operands missed too often is judged on the
        // targets that are starts, as a transfer's are.
        std::vector<std::pair<uint32_t, uint32_t>> own = targets[x];
        if (!transfers[x]) {
          for (uint64_t st : tallies[x][best_way[x]].targets) {
            const uint32_t s = static_cast<uint32_t>(st >> 32), t = static_cast<uint32_t>(st);
            if (CountedStart(images[s], t, in_code)) own.emplace_back(s, t);
          }
          std::sort(own.begin(), own.end());
          own.erase(std::unique(own.begin(), own.end()), own.end());
        }
        if (static_cast<int64_t>(own.size()) < kMinOperands) continue;
        std::array<int64_t, 256> before{};
        for (const auto& [s, t] : own) {
          const int64_t p = PreviousStart(images[s], model, t);
          if (p >= 0) ++before[images[s].bytes[static_cast<size_t>(p)]];
        }
        for (int y = 0; y < 256; ++y) {
          if (transfers[y] || model.length[y] != 1 || ops[y].starts < kMinOccurrences) continue;
          const double share = static_cast<double>(before[y]) / static_cast<double>(own.size());
          const double base = static_cast<double>(ops[y].starts) / static_cast<double>(all_starts);
          const double score = share * static_cast<double>(own.size());
          if (share >= kPrecedingShare && share >= kPrecedingLift * base && score > best_score) {
            best_score = score;
            main_call = x;
            best_return = y;
            best_share = share;
            best_targets = own;
          }
        }
      }
      if (best_return >= 0) {
        barrier[best_return] = ops[best_return].barrier = true;
        if (!transfers[main_call]) {
          transfers[main_call] = true;
          targets[main_call] = std::move(best_targets);
        }
        ops[main_call].entry_share = best_share;
      }
    }
    result.main_call = main_call;
    for (int x = 0; x < 256; ++x)
      if (!transfers[x]) ops[x].operand = OperandKind::kNone;
  }

  void ClassifyTransfers() {
    // Classes of the transferring opcodes.
    for (int x = 0; x < 256; ++x) {
      if (!transfers[x]) continue;
      FlowEvidence& ev = ops[x];
      if (barrier[x]) {
        ev.flow = FlowClass::kJump;
        continue;
      }
      if (main_call >= 0) {
        int64_t shared = 0;
        for (const auto& t : targets[x])
          shared += std::binary_search(targets[main_call].begin(), targets[main_call].end(), t);
        ev.call_share = targets[x].empty() ? 0.0 : static_cast<double>(shared) / static_cast<double>(targets[x].size());
      }
      ev.flow = (x == main_call || ev.call_share >= kCallShare) ? FlowClass::kCall : FlowClass::kBranch;
    }
    // A conditional branch stays inside its function, a call's targets lie
    // anywhere: on a code map, an absolute "branch" in no branch family whose
    // targets lie as far from it as the main call's do (by the median) loads
    // code addresses (a function or handler pointer). It keeps its operand,
    // which names code the map is traced from, but no class.
    if (in_code && main_call >= 0 && !reach[main_call].empty()) {
      const auto median = [](std::vector<uint32_t> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
      };
      const uint32_t call_reach = median(reach[main_call]);
      const std::vector<Family> families = BranchFamilies(ops, model);
      for (int x = 0; x < 256; ++x) {
        FlowEvidence& ev = ops[x];
        if (ev.flow != FlowClass::kBranch || ev.operand != OperandKind::kAbsolute || reach[x].empty() ||
            std::any_of(families.begin(), families.end(),
                        [&](const Family& f) { return MemberOf(f, x) == Membership::kInField; }))
          continue;
        if (median(reach[x]) >= call_reach) ev.flow = FlowClass::kNone;
      }
    }
  }

  void FindReturns() {
    // One-byte barriers: returns when function entries follow them (see below).
    std::array<double, 256> entry_after{};
    double best_entry_after = 0.0;
    if (main_call >= 0) {
      std::array<int64_t, 256> followed{};
      for (size_t s = 0; s < images.size(); ++s) {
        const Image& image = images[s];
        for (uint32_t i = 0; i < image.size; ++i) {
          if (!CountedStart(image, i, in_code)) continue;
          const uint8_t x = image.bytes[i];
          if (!barrier[x] || model.length[x] != 1) continue;
          followed[x] += std::binary_search(targets[main_call].begin(), targets[main_call].end(),
                                            std::make_pair(static_cast<uint32_t>(s), i + 1));
        }
      }
      for (int x = 0; x < 256; ++x) {
        if (ops[x].starts == 0) continue;
        entry_after[x] = static_cast<double>(followed[x]) / static_cast<double>(ops[x].starts);
        if (barrier[x] && !transfers[x]) best_entry_after = std::max(best_entry_after, entry_after[x]);
      }
    }
    // The code an entry point names (an interrupt handler, say) returns to
    // whatever it interrupted: the one-byte barrier it runs into, falling
    // through its calls and untaken branches, is a return, with or without
    // function entries after it. So is a one-byte instruction after which that
    // code runs into fill, the image's end or the vector table (words up to
    // the end that all name instruction starts): control cannot run on there,
    // so it is a barrier however rarely it occurs (a handler's return used
    // once per image).
    std::array<int64_t, 256> ends_entry{}, ends_at_edge{}, runs_over_edge{};
    std::array<uint32_t, 256> edge_length{};  // the longest length that stops short of the edge
    for (const Image& image : images) {
      const auto table_from = [&](uint32_t off) {
        if ((image.size - off) % 2 != 0 || image.size - off > 2 * kMaxVectorWords) return false;
        for (uint32_t w = off; w < image.size; w += 2) {
          const int64_t t = image.map.Resolve(Word(image.bytes + w, big_endian), image.size - 1);
          if (t < 0 || !CountedStart(image, static_cast<uint32_t>(t), in_code)) return false;
        }
        return true;
      };
      for (uint32_t e : image.entries) {
        uint32_t i = e;
        for (int32_t step = 0; step < kHandlerSteps && i < image.size && !(image.flags[i] & kFill); ++step) {
          const uint8_t x = image.bytes[i];
          const bool plain = !transfers[x] && model.length[x] == 1;
          const uint32_t next = i + static_cast<uint32_t>(LengthAt(image, i));
          const auto at_edge = [&](uint32_t j) { return j >= image.size || (image.flags[j] & kFill) || table_from(j); };
          // Operand bytes are never fill, nor the vector table: an
          // instruction the fit read so long (a barrier too) ends before them.
          if (!transfers[x] && !model.pinned[x] && !model.IsPrefix(x)) {
            uint32_t end = i + 1;
            while (end < next && !at_edge(end)) ++end;
            if (end < next) {
              ++runs_over_edge[x];
              edge_length[x] = std::max(edge_length[x], end - i);
              break;
            }
          }
          if (barrier[x]) {
            ends_entry[x] += plain;
            break;
          }
          if (at_edge(next)) {
            ends_at_edge[x] += plain;
            break;
          }
          i = next;
        }
      }
    }
    // As with the barriers it runs into, the instruction must end that code in
    // a fair share of its occurrences: a common one that ends it a few times
    // (before padding the compiler left) is no barrier, nor is its length
    // refuted so.
    const auto ends_code_often = [&](int x, int64_t ends) {
      return ends >= kMinHandlers && static_cast<double>(ends) >= kReturnShare * static_cast<double>(ops[x].starts);
    };
    for (int x = 0; x < 256; ++x) {
      if (ends_code_often(x, runs_over_edge[x]))
        result.claimed_lengths[static_cast<size_t>(x)] = static_cast<uint8_t>(edge_length[x]);
      if (!ends_code_often(x, ends_at_edge[x])) continue;
      barrier[x] = ops[x].barrier = true;
      ends_entry[x] += ends_at_edge[x];
    }
    // How often each opcode is a whole function: the main call's targets it
    // starts (a one-byte barrier there is all the function there is).
    std::array<int64_t, 256> called_whole{};
    if (main_call >= 0)
      for (const auto& t : targets[main_call]) ++called_whole[images[t.first].bytes[t.second]];
    for (int x = 0; x < 256; ++x) {
      if (!barrier[x] || transfers[x]) continue;
      // A longer opcode without a target field that control seems not to fall
      // through has operand bytes that would name its target if it had one;
      // its barrier is a coincidence of what follows it, not evidence.
      if (model.length[x] != 1) {
        ops[x].barrier = false;
        continue;
      }
      const bool returns =
          (entry_after[x] >= kReturnShare && entry_after[x] >= kReturnPeer * best_entry_after) ||
          (ends_entry[x] >= kMinHandlers && ends_entry[x] >= kReturnShare * static_cast<double>(ops[x].starts));
      const bool whole_function =
          called_whole[x] >= kMinHandlers &&
          static_cast<double>(called_whole[x]) >= kWholeFunctionShare * static_cast<double>(ops[x].starts);
      // Any other one-byte barrier has no class: the last instruction of a
      // then-block (a branch before it lands just after it) or a misread one
      // can look the same. It stays a barrier, so the code map stops there.
      if (returns && !whole_function)
        ops[x].flow = FlowClass::kReturn;
      else if (whole_function)
        ops[x].flow = FlowClass::kJump;
    }
  }

  void FindConditionalReturns() {
    // Conditional returns: one-byte opcodes whose predecessors are the branches'.
    std::vector<std::array<int64_t, 256>> predecessors(256);  // [opcode][predecessor]
    std::array<int64_t, 256> branch_pred{}, all_pred{};
    for (const Image& image : images) {
      for (uint32_t i = 0; i < image.size; ++i) {
        if (!CountedStart(image, i, in_code)) continue;
        const int64_t p = PreviousStart(image, model, i);
        if (p < 0) continue;
        const uint8_t pred = image.bytes[static_cast<size_t>(p)];
        ++predecessors[image.bytes[i]][pred];
      }
    }
    int64_t branch_n = 0, all_n = 0;
    for (int x = 0; x < 256; ++x) {
      for (int y = 0; y < 256; ++y) {
        all_pred[y] += predecessors[x][y];
        all_n += predecessors[x][y];
        if (ops[x].flow == FlowClass::kBranch) {
          branch_pred[y] += predecessors[x][y];
          branch_n += predecessors[x][y];
        }
      }
    }
    if (branch_n > 0) {
      for (int y = 0; y < 256; ++y)
        lift[y] =
            std::log2((branch_pred[y] + 0.5) / (branch_n + 128.0)) - std::log2((all_pred[y] + 0.5) / (all_n + 128.0));
      const auto mean_lift = [&](const std::array<int64_t, 256>& counts) {
        double bits = 0.0, n = 0.0;
        for (int y = 0; y < 256; ++y) {
          bits += counts[y] * lift[y];
          n += counts[y];
        }
        return n == 0 ? 0.0 : bits / n;
      };
      const double branch_lift = mean_lift(branch_pred);
      for (int x = 0; x < 256; ++x) follows[x] = mean_lift(predecessors[x]);
      std::array<bool, 256> returns{};  // the conditional returns found so, if no branch read short
      for (int x = 0; x < 256; ++x) {
        FlowEvidence& ev = ops[x];
        if (ev.flow != FlowClass::kNone || model.length[x] != 1 || ev.starts < kMinConditionalStarts) continue;
        ev.follows_branch = follows[x];
        const auto distinct =
            std::count_if(predecessors[x].begin(), predecessors[x].end(), [](int64_t n) { return n > 0; });
        const bool enough =
            ev.starts >= kMinOccurrences ||
            (distinct >= kMinValues && ev.follows_branch * static_cast<double>(ev.starts) >= kConditionalEvidence);
        if (enough && ev.follows_branch >= kConditionalBits && ev.follows_branch >= kConditionalPeer * branch_lift &&
            lift[x] < kConditionalBits)
          returns[static_cast<size_t>(x)] = true;
      }
      const std::array<uint8_t, 256> short_branches =
          ReadShortBranches(images, model, big_endian, in_code, ops, returns, cooccurrence, densities);
      for (size_t x = 0; x < 256; ++x) {
        if (!returns[x]) continue;
        if (short_branches[x] != 0) {
          result.claimed_lengths[x] = short_branches[x];
          continue;
        }
        ops[x].flow = FlowClass::kReturn;
        conditional[x] = true;
      }
    }
  }

  void ReadFamilies() {
    if (counting == Counting::kCodeMap) {
      ReadBeyondTheMap(images, model, big_endian, ops, barrier, cooccurrence, densities, sibling_reads,
                       sibling_value_zs);
      const std::vector<Family> families = AddBranchSiblings(ops, sibling_reads, sibling_value_zs, model);
      const std::array<uint8_t, 256> family =
          ReadAtFamilyLengths(images, model, big_endian, ops, families, barrier, cooccurrence, densities);
      for (int x = 0; x < 256; ++x)
        if (family[static_cast<size_t>(x)] != 0)
          result.claimed_lengths[static_cast<size_t>(x)] = family[static_cast<size_t>(x)];
      AddConditionalReturnSiblings(ops, families, conditional, follows, lift, barrier, model);
    }
  }

  std::vector<Image>& images;
  const LengthModel& model;
  const bool big_endian;
  const Counting counting;
  const int32_t known_call;
  const bool in_code;
  // In one marked class, only the class's own occurrences test their
  // operands: the occurrences a first decoding finds in the data around it
  // would make every transfer miss as often as data is common. Everything
  // else (targets, chance, barriers) is measured on all content.
  const bool tally_marked;
  const std::vector<double> cooccurrence;
  FlowResult result;
  std::array<FlowEvidence, 256>& ops = result.opcodes;
  std::vector<Densities> densities;
  // Per opcode and interpretation of its operand bytes, the targets tallied.
  std::array<std::array<Tally, 2 * kMaxLength>, 256> tallies{};
  std::array<bool, 256> transfers{};
  std::array<bool, 256> missing{};     // keeps its operand field until the call search has judged it
  std::array<size_t, 256> best_way{};  // the interpretation of the opcode's own reading
  // Every opcode's best reading on kMinSiblingOperands in-range targets or
  // more, and its z on distinct operand values (see ReadOperands).
  std::array<FlowEvidence, 256> sibling_reads{};
  std::array<double, 256> sibling_value_zs{};
  // Per transfer, its distinct targets as (image, offset) pairs, sorted; every
  // naming of them, repeats kept; and per naming how far the target lies.
  std::array<std::vector<std::pair<uint32_t, uint32_t>>, 256> targets;
  std::array<std::vector<std::pair<uint32_t, uint32_t>>, 256> namings;
  std::array<std::vector<uint32_t>, 256> reach;
  std::vector<std::vector<uint8_t>> namers;  // per image and offset: instructions naming it, saturating
  int64_t all_starts = 0;
  std::array<bool, 256> barrier{};
  int main_call = -1;
  // Bits per occurrence each opcode's predecessors favour the branches'
  // (follows), each opcode's lift as a branch predecessor (lift), and the
  // conditional returns found so.
  std::array<double, 256> follows{}, lift{};
  std::array<bool, 256> conditional{};
};

}  // namespace

int64_t OperandTarget(const Image& image, uint32_t i, int32_t length, const FlowEvidence& ev, bool big_endian) {
  if (ev.operand != OperandKind::kRelative && ev.operand != OperandKind::kAbsolute) return -1;
  const Interpretation in{ev.operand, ev.operand_offset};
  if (i + static_cast<uint32_t>(in.offset) + (in.kind == OperandKind::kAbsolute ? 1u : 0u) >= image.size) return -1;
  const uint8_t* op = image.bytes + i + in.offset;
  if (in.kind == OperandKind::kRelative) {
    const int64_t off = static_cast<int64_t>(i) + length + static_cast<int8_t>(op[0]);
    return off < 0 || off >= image.size ? -1 : off;
  }
  return image.map.Resolve(Word(op, big_endian), i);
}

FlowResult ClassifyFlow(std::vector<Image>& images, const LengthModel& model, bool big_endian, Counting counting,
                        int32_t known_call) {
  // On the heap: the tallies of every interpretation of every opcode take
  // most of a megabyte, and the classification runs on worker threads too.
  return std::make_unique<FlowClassifier>(images, model, big_endian, counting, known_call)->Run();
}

CodeMapBranches AddCodeMapBranches(std::vector<Image> images, const LengthModel& model, bool big_endian,
                                   FlowResult& flow) {
  const FlowResult on_map = ClassifyFlow(images, model, big_endian, Counting::kCodeMap, flow.main_call);
  CodeMapBranches result;
  for (int x = 0; x < 256; ++x) {
    FlowEvidence& ev = flow.opcodes[static_cast<size_t>(x)];
    const FlowEvidence& read = on_map.opcodes[static_cast<size_t>(x)];
    if (ev.flow != FlowClass::kNone) continue;
    if (read.flow == FlowClass::kBranch) {
      ev = read;
      result.added.push_back(static_cast<uint8_t>(x));
    } else if (read.flow == FlowClass::kNone) {
      result.claimed_lengths[static_cast<size_t>(x)] = on_map.claimed_lengths[static_cast<size_t>(x)];
    }
  }
  return result;
}

}  // namespace evidence
