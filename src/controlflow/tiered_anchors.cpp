/*
 * Classifies opcodes in three passes that communicate only through the opcode table in the
 * context. The first scores call and return candidates against the samples and gives the best ones
 * a high confidence; the second extends classes to unclassified records by context and by similar
 * opcode bytes; the third turns weak records into data or illegal opcodes. Confidence links the
 * passes: above 0.3 a record serves as evidence for others, and above 0.5 it is out of reach of
 * elimination. The passes build on each other's classes, so their order affects the result.
 */
#include "controlflow/tiered_anchors.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/sample_scan.h"

namespace {

// Samples each scan reads, and the occurrences it examines at most.
constexpr int32_t kAnchorScanSamples = 15;
constexpr int32_t kAnchorScanHits = 500;
constexpr int32_t kContextScanSamples = 10;
constexpr int32_t kContextScanHits = 300;
constexpr int32_t kNeighbourScanSamples = 5;
constexpr int32_t kNeighbourScanHits = 200;
constexpr int32_t kFrequencySamples = 30;
// Below this many occurrences an anchor candidate gets no score.
constexpr int32_t kMinAnchorHits = 5;
// Opcodes above this confidence count as known targets and successors.
constexpr double kKnownConfidence = 0.3;
// Bytes before a call target searched for a return or jump.
constexpr int64_t kReturnBeforeWindow = 4;

// Call score ladders: share of operands inside the sample, aligned, on a
// known opcode, and preceded by a return or jump; each step adds its score.
constexpr double kValidShareHigh = 0.85, kValidScoreHigh = 0.35;
// Steps are exclusive at their bound, so a share of exactly 0.85 earns only this middle score. The
// four ladders together reach at most 0.35 + 0.25 + 0.2 + 0.2 = 1.0, and valid operands alone give
// at most 0.35, too little for a call anchor.
constexpr double kValidShareMid = 0.7, kValidScoreMid = 0.25;
constexpr double kValidShareLow = 0.55, kValidScoreLow = 0.15;
constexpr double kAlignedShareHigh = 0.7, kAlignedScoreHigh = 0.25;
constexpr double kAlignedShareLow = 0.5, kAlignedScoreLow = 0.15;
constexpr double kOpcodeTargetShareHigh = 0.6, kOpcodeTargetScoreHigh = 0.2;
constexpr double kOpcodeTargetShareLow = 0.4, kOpcodeTargetScoreLow = 0.1;
constexpr double kReturnBeforeShareHigh = 0.3, kReturnBeforeScoreHigh = 0.2;
constexpr double kReturnBeforeShareLow = 0.15, kReturnBeforeScoreLow = 0.1;

// Return score ladders: share preceded by a call within three bytes, share
// followed by a call or jump, and the frequency (a typical band and a wider one).
constexpr double kCallBeforeShareHigh = 0.15, kCallBeforeScoreHigh = 0.35;
// The three return ladders reach at most 0.35 + 0.3 + 0.2 = 0.85, so an anchored return gets no
// more than 0.5 + 0.4 * 0.85 = 0.84 from its score.
constexpr double kCallBeforeShareLow = 0.05, kCallBeforeScoreLow = 0.2;
constexpr double kTransferAfterShareHigh = 0.2, kTransferAfterScoreHigh = 0.3;
constexpr double kTransferAfterShareLow = 0.1, kTransferAfterScoreLow = 0.15;
constexpr double kTypicalReturnLow = 0.002, kTypicalReturnHigh = 0.04, kTypicalReturnScore = 0.2;
constexpr double kWideReturnLow = 0.001, kWideReturnHigh = 0.06, kWideReturnScore = 0.1;

// Length confirmation ladder: share of occurrences followed by a known opcode.
constexpr double kFollowShareHigh = 0.7, kFollowScoreHigh = 0.5;
constexpr double kFollowShareMid = 0.5, kFollowScoreMid = 0.3;
constexpr double kFollowShareLow = 0.3, kFollowScoreLow = 0.15;

// Anchoring: calls from kMinCallScore, at most kMaxReturnAnchors returns from
// kMinReturnScore; an anchor's confidence is at least base + weight * score.
// Lengths are confirmed above kMinConfirmationScore.
constexpr double kMinCallScore = 0.5;
// A typical frequency alone scores 0.2 and cannot anchor a return; together with the lower
// call-before step it reaches 0.4, which is just enough.
constexpr double kMinReturnScore = 0.4;
constexpr int32_t kMaxReturnAnchors = 2;
constexpr double kAnchorConfidenceBase = 0.5;
constexpr double kAnchorConfidenceWeight = 0.4;
constexpr double kMinConfirmationScore = 0.3;
constexpr double kConfirmedConfidenceBase = 0.4;
constexpr double kConfirmedConfidenceWeight = 0.3;

// Context: compares have arithmetic or a load within kCompareLookBehind bytes
// before, or a branch within kCompareLookAhead bytes after, in more than
// kCompareContextShare of over kMinContextHits occurrences; jumps keep their
// 16-bit operand inside the sample in more than kJumpValidShare.
constexpr int64_t kCompareLookBehind = 8;
constexpr int64_t kCompareLookAhead = 8;
constexpr int32_t kMinContextHits = 10;
constexpr double kCompareContextShare = 0.3;
constexpr double kJumpValidShare = 0.5;
// This value is tied to other thresholds: above 0.3 and 0.4 the record counts as evidence for
// others, above 0.35 it skips the neighbour test, but below 0.5 it can still be eliminated for
// fill runs or frequency.
constexpr double kContextConfidence = 0.45;
// Families hold at least kMinFamilyMembers records; confidences are summed in
// hundredths, and members receive kFamilyConfidenceShare of the family mean.
constexpr int32_t kMinFamilyMembers = 3;
constexpr double kConfidenceHundredths = 100.0;
constexpr double kFamilyConfidenceShare = 0.7;

// Elimination applies to classified opcodes at or below kEliminationConfidence:
// runs of kFillRun equal bytes (counted up to kRunCountLimit) mark fill data;
// a frequency outside [kMinOpcodeFrequency, kMaxOpcodeFrequency] marks an
// illegal opcode; at or below kNeighbourTestConfidence, an opcode with a
// classified neighbour above kNeighbourConfidence in less than
// kMinNeighbourShare of over kMinNeighbourHits occurrences is data.
constexpr double kEliminationConfidence = 0.5;
constexpr int32_t kFillRun = 3;
constexpr int32_t kRunCountLimit = 32;
constexpr double kMinOpcodeFrequency = 0.0002;
constexpr double kMaxOpcodeFrequency = 0.06;
constexpr double kNeighbourTestConfidence = 0.35;
constexpr double kNeighbourConfidence = 0.4;
constexpr int32_t kMinNeighbourHits = 5;
constexpr double kMinNeighbourShare = 0.25;
// Both elimination confidences stay below kKnownConfidence, so an eliminated opcode no longer
// counts as a known target or successor in a later anchor pass.
constexpr double kDataConfidence = 0.12;
constexpr double kIllegalConfidence = 0.1;

struct Candidate {
  int32_t index;
  double score;
};

// Operand value of an occurrence: the operand bytes after the opcode pattern,
// one byte or a little-endian word, read as a payload offset.
bool AnchorOperandValue(const OpcodeInfo& op, const uint8_t* payload, int64_t p, int64_t* value) {
  // A 3-byte instruction with one opcode byte leaves 2 operand bytes, read as a word at p + 1.
  // Widths other than one or two bytes return false and leave *value untouched. The payload is
  // read without a bounds check, so the whole instruction at p must lie inside it.
  const int32_t d = op.length - op.opcode_byte_count;
  if (op.opcode_byte_count < 0) return false;
  if (d == 2) {
    *value = ReadLe16(payload + p + op.opcode_byte_count);
    return true;
  }
  if (d == 1) {
    *value = payload[p + op.opcode_byte_count];
    return true;
  }
  return false;
}

// A byte without a record matches nothing. Unused category slots hold -1, so a category given that
// value would match every call that passes fewer than three.
bool KnownWithCategory(const InductionContext& context, uint8_t b, int32_t c1, int32_t c2 = -1, int32_t c3 = -1) {
  const OpcodeInfo* e = context.opcodes.ForByte(b);
  return e != nullptr && (e->category == c1 || e->category == c2 || e->category == c3);
}

// Only the confidence counts here, not the class: an unclassified record above the limit is
// accepted too.
bool KnownAbove(const InductionContext& context, uint8_t b, double confidence) {
  const OpcodeInfo* e = context.opcodes.ForByte(b);
  return e != nullptr && e->confidence > confidence;
}

// Stable order by descending score: table order decides among equal scores.
void SortByScore(std::vector<Candidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

// An address or relative field qualifies at any width, while other fields need at least 16 bits
// and must not be registers. A record whose only operand is an 8-bit immediate is therefore never
// scored as a call.
bool QualifiesAsCallCandidate(const OpcodeInfo& op) {
  if (op.operand_count < 1 || op.length < 2) return false;
  for (int32_t k = 0; k < FieldCount(op); ++k) {
    const OperandField& f = op.operands[k];
    if (f.type == kOperandAddress || f.type == kOperandRelative || (f.bit_width >= 16 && f.type != kOperandRegister))
      return true;
  }
  return false;
}

// Reads each operand as a payload offset and rates where it lands. With 100 hits, 80 valid, 60
// aligned, 40 on known opcodes and 10 after a return or jump, the shares are 0.8, 0.75, 0.5 and
// 0.125, so the score is 0.25 + 0.25 + 0.1 + 0 = 0.6. A result of -1 means too few occurrences to
// judge.
double CallCandidateScore(const InductionContext& context, const OpcodeInfo& op) {
  int32_t hits = 0, valid = 0, aligned = 0, opcode_target = 0, return_before = 0;
  // The fallback to 1 prevents a modulo by zero; with it every valid target counts as aligned.
  const int32_t alignment = context.instr_alignment > 0 ? context.instr_alignment : 1;
  const int32_t n = SampleLimit(context, kAnchorScanSamples);
  for (int32_t i = 0; i < n && hits < kAnchorScanHits; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachOccurrence(*s, op.opcode_bytes[0], op.length, [&](int64_t p) {
      ++hits;
      int64_t v = 0;
      // The v < size test must come before payload[v] is read below. An operand that fails it
      // still counts as a hit and so lowers the valid share.
      if (AnchorOperandValue(op, payload, p, &v) && v < size) {
        ++valid;
        if (v % alignment == 0) ++aligned;
        if (KnownAbove(context, payload[v], kKnownConfidence)) ++opcode_target;
        // Walks back from v - 1 to v - 4 and stops at the payload start: a target at 2 checks
        // offsets 1 and 0, a target at 0 checks none. The break keeps it to one count per
        // occurrence.
        for (int64_t q = v - 1; q >= v - kReturnBeforeWindow && q >= 0; --q) {
          if (KnownWithCategory(context, payload[q], kCatReturn, kCatJump)) {
            ++return_before;
            break;
          }
        }
      }
      return hits < kAnchorScanHits;
    });
  }
  if (hits < kMinAnchorHits) return -1.0;
  const double vr = static_cast<double>(valid) / hits;
  double score = vr > kValidShareHigh  ? kValidScoreHigh
                 : vr > kValidShareMid ? kValidScoreMid
                 : vr > kValidShareLow ? kValidScoreLow
                                       : 0.0;
  // The remaining shares are taken over valid operands rather than all hits, so operands outside
  // the sample are penalised once, in the first ladder. Without valid operands they are 0.
  const double as = valid > 0 ? static_cast<double>(aligned) / valid : 0.0;
  const double os = valid > 0 ? static_cast<double>(opcode_target) / valid : 0.0;
  const double rs = valid > 0 ? static_cast<double>(return_before) / valid : 0.0;
  score += as > kAlignedShareHigh ? kAlignedScoreHigh : as > kAlignedShareLow ? kAlignedScoreLow : 0.0;
  score += os > kOpcodeTargetShareHigh ? kOpcodeTargetScoreHigh
           : os > kOpcodeTargetShareLow ? kOpcodeTargetScoreLow
                                        : 0.0;
  score += rs > kReturnBeforeShareHigh ? kReturnBeforeScoreHigh
           : rs > kReturnBeforeShareLow ? kReturnBeforeScoreLow
                                        : 0.0;
  return score;
}

// Relies on call classes already in the table, since calls close before the byte and transfers
// right after it are its main evidence. Fewer than kMinAnchorHits occurrences give -1, as for
// calls.
double ReturnCandidateScore(const InductionContext& context, const OpcodeInfo& op, uint64_t w30) {
  int32_t hits = 0, call_before = 0, transfer_after = 0;
  const int32_t n = SampleLimit(context, kAnchorScanSamples);
  for (int32_t i = 0; i < n && hits < kAnchorScanHits; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachBytePosition(*s, op.opcode_bytes[0], [&](uint32_t pos) {
      const int64_t p = pos;
      ++hits;
      // The p >= 3 guard covers the read at p - 3, so the first three payload positions never
      // count as preceded by a call. A three-byte call directly before the return is found at p -
      // 3.
      if (p >= 3 && (KnownWithCategory(context, payload[p - 1], kCatCall) ||
                     KnownWithCategory(context, payload[p - 2], kCatCall) ||
                     KnownWithCategory(context, payload[p - 3], kCatCall)))
        ++call_before;
      // Candidates are one byte long, so p + 1 is where the next instruction would start.
      if (p + 1 < size && KnownWithCategory(context, payload[p + 1], kCatCall, kCatJump)) ++transfer_after;
      return hits < kAnchorScanHits;
    });
  }
  if (hits < kMinAnchorHits) return -1.0;
  const double r1 = static_cast<double>(call_before) / hits;
  const double r2 = static_cast<double>(transfer_after) / hits;
  // An empty total gives 0.0, which lies outside both frequency bands and adds nothing.
  const double r3 = w30 > 0 ? static_cast<double>(hits) / static_cast<double>(w30) : 0.0;
  double score = r1 > kCallBeforeShareHigh  ? kCallBeforeScoreHigh
                 : r1 > kCallBeforeShareLow ? kCallBeforeScoreLow
                                            : 0.0;
  score += r2 > kTransferAfterShareHigh ? kTransferAfterScoreHigh
           : r2 > kTransferAfterShareLow ? kTransferAfterScoreLow
                                         : 0.0;
  // Both bands exclude their ends: a frequency of 0.003 adds 0.2, and 0.05 misses the typical band
  // but adds 0.1 from the wider one.
  score += (r3 > kTypicalReturnLow && r3 < kTypicalReturnHigh) ? kTypicalReturnScore
           : (r3 > kWideReturnLow && r3 < kWideReturnHigh)     ? kWideReturnScore
                                                               : 0.0;
  return score;
}

// Tests a length by looking at the byte right after each occurrence: if the length is right, a
// known opcode should often start there. With 150 of 200 followed by one, the share 0.75 scores
// 0.5. Too few occurrences give 0.0, which confirms nothing.
double LengthConfirmationScore(const InductionContext& context, const OpcodeInfo& op) {
  int32_t hits = 0, follow = 0;
  const int32_t n = SampleLimit(context, kContextScanSamples);
  for (int32_t i = 0; i < n && hits < kContextScanHits; ++i) {
    const RomSample* s = SampleAt(context, i);
    if (s == nullptr) continue;
    const uint8_t* payload = s->payload();
    const int64_t size = PayloadSize(*s);
    ForEachOccurrence(*s, op.opcode_bytes[0], op.length, [&](int64_t p) {
      ++hits;
      // An occurrence that ends exactly at the payload end has no successor to read; it remains a
      // hit without a follow.
      if (p + op.length < size && KnownAbove(context, payload[p + op.length], kKnownConfidence)) ++follow;
      return hits < kContextScanHits;
    });
  }
  if (hits < kMinAnchorHits) return 0.0;
  const double f = static_cast<double>(follow) / hits;
  return f > kFollowShareHigh  ? kFollowScoreHigh
         : f > kFollowShareMid ? kFollowScoreMid
         : f > kFollowShareLow ? kFollowScoreLow
                               : 0.0;
}

// When this is false the passes return at once, leaving the table unchanged and printing no
// summary line.
bool PassRuns(const InductionContext& context) {
  return context.sample_count > 0 && context.opcodes.size() > 0;
}

// Names records that inherit a family's class. Categories without a case of their own, such as
// call, return, jump and branch, get the generic "OP".
const char* FamilyMnemonic(int32_t category) {
  switch (category) {
    case kCatDataProcessing: return "ALU";
    case kCatLoadStore: return "LD";
    case kCatControl: return "NOP";
    case kCatMemory: return "MEM";
    default: return "OP";
  }
}

}  // namespace

// Calls are anchored before returns are scored, because the return score looks for call classes
// nearby. The two candidate lists cannot share a record: calls need a length of at least 2,
// returns exactly 1. Confidences are only raised here, never lowered, so a second run keeps what
// earlier passes granted.
void Tier1Anchors(InductionContext& context) {
  if (!PassRuns(context)) return;
  const int32_t count = context.opcodes.size();
  const uint64_t w30 = PayloadSum(context, kFrequencySamples);

  std::vector<Candidate> calls;
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || !QualifiesAsCallCandidate(*op)) continue;
    const double score = CallCandidateScore(context, *op);
    // Classes are set only after all candidates are scored, so one new call cannot influence the
    // score of another. The test drops the -1 of candidates with too few occurrences.
    if (score >= 0.0) calls.push_back({i, score});
  }
  SortByScore(calls);
  int32_t call_anchors = 0;
  for (const Candidate& c : calls) {
    // The list is sorted by descending score, so no later candidate can qualify either.
    if (c.score < kMinCallScore) break;
    OpcodeInfo& op = context.opcodes[c.index];
    SetClass(op, kCatCall, "CALL");
    // The minimum score 0.5 gives at least 0.5 + 0.4 * 0.5 = 0.7, and a full score of 1.0 gives
    // 0.9.
    op.confidence = std::max(op.confidence, kAnchorConfidenceBase + kAnchorConfidenceWeight * c.score);
    ++call_anchors;
  }

  std::vector<Candidate> returns;
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->length != 1 || op->operand_count >= 1) continue;
    const double score = ReturnCandidateScore(context, *op, w30);
    if (score >= 0.0) returns.push_back({i, score});
  }
  SortByScore(returns);
  int32_t return_anchors = 0;
  for (const Candidate& c : returns) {
    if (c.score < kMinReturnScore || return_anchors >= kMaxReturnAnchors) break;
    OpcodeInfo& op = context.opcodes[c.index];
    SetClass(op, kCatReturn, "RET");
    op.confidence = std::max(op.confidence, kAnchorConfidenceBase + kAnchorConfidenceWeight * c.score);
    ++return_anchors;
  }

  // All confirmation scores first, then the raises in table order.
  std::vector<double> confirm(count, 0.0);
  for (int32_t i = 0; i < count; ++i) {
    const OpcodeInfo* op = &context.opcodes[i];
    // Raising confidences in this loop would turn a record into a known successor for those after
    // it, and the result would depend on table order.
    if (op->length >= 2) confirm[i] = LengthConfirmationScore(context, *op);
  }
  int32_t confirmed = 0;
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    // The bound itself fails, so the 0.3 of the middle follow step is not enough; the top step's
    // 0.5 lifts the confidence to at least 0.4 + 0.3 * 0.5 = 0.55.
    if (op == nullptr || confirm[i] <= kMinConfirmationScore) continue;
    op->confidence = std::max(op->confidence, kConfirmedConfidenceBase + kConfirmedConfidenceWeight * confirm[i]);
    ++confirmed;
  }
  std::printf("  Tier-1 anchors: %d CALL, %d RET, %d len-confirmed\n", call_anchors, return_anchors, confirmed);
}

// Only unclassified records change here. Compares are tried before jumps, so a record that fits
// both becomes a compare, and families come last so that they can also spread the classes just
// assigned.
void Tier2Context(InductionContext& context) {
  if (!PassRuns(context)) return;
  const int32_t count = context.opcodes.size();
  const int32_t n10 = SampleLimit(context, kContextScanSamples);

  // Compares: near arithmetic or loads, or shortly before a conditional branch.
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatUnclassified || op->length < 2 || op->operand_count < 1) continue;
    int32_t hits = 0, in_context = 0;
    for (int32_t si = 0; si < n10 && hits < kContextScanHits; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      const int64_t size = PayloadSize(*s);
      ForEachOccurrence(*s, op->opcode_bytes[0], op->length, [&](int64_t p) {
        ++hits;
        bool found = false;
        // Both windows look at raw bytes, operand bytes included, not at decoded instructions. The
        // start is clamped to 0 for occurrences near the payload start.
        for (int64_t q = std::max<int64_t>(0, p - kCompareLookBehind); q < p && !found; ++q)
          found = KnownWithCategory(context, payload[q], kCatDataProcessing, kCatLoadStore);
        for (int64_t q = p + op->length; q < p + op->length + kCompareLookAhead && q < size && !found; ++q)
          found = KnownWithCategory(context, payload[q], kCatBranch);
        if (found) ++in_context;
        return hits < kContextScanHits;
      });
    }
    if (hits > kMinContextHits && static_cast<double>(in_context) / hits > kCompareContextShare) {
      // The new class takes effect at once: later records in this loop see this one as a load in
      // their look-behind window, so table order matters. As an example, 7 of 20 occurrences in
      // context give 0.35 and pass, while 10 occurrences are too few whatever their share.
      SetClass(*op, kCatLoadStore, "CMP");
      op->confidence = std::max(op->confidence, kContextConfidence);
    }
  }

  // Jumps: 16-bit operands that stay inside the sample.
  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    if (op == nullptr || op->category != kCatUnclassified || op->length < 2 || op->operand_count < 1) continue;
    bool wide = false;
    // One field of 16 bits or more is enough. The value tested below comes from the instruction's
    // operand bytes, not from this field.
    for (int32_t k = 0; k < FieldCount(*op); ++k) wide = wide || op->operands[k].bit_width >= 16;
    if (!wide) continue;
    int32_t hits = 0, valid = 0;
    for (int32_t si = 0; si < n10 && hits < kContextScanHits; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      const int64_t size = PayloadSize(*s);
      ForEachOccurrence(*s, op->opcode_bytes[0], op->length, [&](int64_t p) {
        ++hits;
        int64_t v = 0;
        if (AnchorOperandValue(*op, payload, p, &v) && v < size) ++valid;
        return hits < kContextScanHits;
      });
    }
    if (hits > kMinContextHits && static_cast<double>(valid) / hits > kJumpValidShare) {
      SetClass(*op, kCatJump, "JMP");
      op->confidence = std::max(op->confidence, kContextConfidence);
    }
  }

  // Families: a consistently classified group spreads its class to the
  // unclassified records of the same length within two bits.
  struct Family {
    // Byte and length of the head record identify the family; its members are looked up again from
    // them when the class is spread.
    uint8_t byte;
    int32_t length;
    int32_t members;
    int64_t confidence_sum;
    int32_t category;
  };
  std::vector<Family> families;
  std::vector<bool> visited(count, false);
  for (int32_t r = 0; r < count; ++r) {
    const OpcodeInfo* head = &context.opcodes[r];
    // The head supplies the class that spreads, so it must have one. Unclassified records can
    // still join as members.
    if (head == nullptr || visited[r] || head->category == kCatUnclassified) continue;
    int32_t members = 0;
    int64_t sum = 0;
    bool consistent = true;
    for (int32_t q = 0; q < count; ++q) {
      const OpcodeInfo* op = &context.opcodes[q];
      // Distance is measured from the head only, so two members may differ by more than two bits:
      // 0x43 and 0x4C both belong to head 0x40 yet differ in four.
      if (op == nullptr || op->length != head->length || !WithinTwoBits(op->opcode_bytes[0], head->opcode_bytes[0]))
        continue;
      ++members;
      // The cast drops fractions of a hundredth: 0.456 adds 45.
      sum += static_cast<int64_t>(kConfidenceHundredths * op->confidence);
      // Unclassified members do not break a family, but a single member of another class does.
      if (op->category != kCatUnclassified && op->category != head->category) consistent = false;
    }
    // A rejected group is not marked visited, so its other classified members can still head
    // groups of their own.
    if (members < kMinFamilyMembers || !consistent) continue;
    families.push_back({head->opcode_bytes[0], head->length, members, sum, head->category});
    for (int32_t q = 0; q < count; ++q) {
      const OpcodeInfo* op = &context.opcodes[q];
      if (op->length == head->length && WithinTwoBits(op->opcode_bytes[0], head->opcode_bytes[0]))
        visited[q] = true;
    }
  }
  int32_t propagated = 0;
  for (const Family& f : families) {
    // Sums of 45, 25 and 25 over three members give a mean of 95 / 300, about 0.317, and the
    // receiving records get 0.7 of it, about 0.22.
    const double a = static_cast<double>(f.confidence_sum) / (kConfidenceHundredths * f.members);
    for (int32_t q = 0; q < count; ++q) {
      OpcodeInfo* op = &context.opcodes[q];
      // The class is tested again here because families can overlap: the first one to reach a
      // record classifies it, and later ones pass it by. Spreading starts after all families are
      // collected, so inherited classes form no new families in this pass.
      if (op == nullptr || op->length != f.length || !WithinTwoBits(op->opcode_bytes[0], f.byte) ||
          op->category != kCatUnclassified)
        continue;
      SetClass(*op, f.category, FamilyMnemonic(f.category));
      // This assignment replaces the old confidence, even a higher one, unlike the raises
      // elsewhere in this pass.
      op->confidence = kFamilyConfidenceShare * a;
      ++propagated;
    }
  }
  std::printf("  Tier-2 context: %d family-propagated\n", propagated);
}

// Tests each weak record for fill runs, then frequency, then neighbours; the first test that fails
// it decides, so no record is counted twice. Changes apply at once, so a record demoted early no
// longer helps later ones in the neighbour test.
void Tier3Elimination(InductionContext& context) {
  if (!PassRuns(context)) return;
  const int32_t count = context.opcodes.size();
  const uint64_t w30 = PayloadSum(context, kFrequencySamples);
  const int32_t n10 = SampleLimit(context, kContextScanSamples);
  const int32_t n5 = SampleLimit(context, kNeighbourScanSamples);
  int32_t data = 0, illegal = 0;

  for (int32_t i = 0; i < count; ++i) {
    OpcodeInfo* op = &context.opcodes[i];
    // Calls and returns are exempt whatever their confidence, as are records still waiting for a
    // class.
    if (op == nullptr || op->category == kCatUnclassified || op->category == kCatCall ||
        op->category == kCatReturn || op->confidence > kEliminationConfidence)
      continue;
    const uint8_t c = op->opcode_bytes[0];

    // Runs of kFillRun or more equal bytes look like fill, not code.
    int32_t longest = 0;
    for (int32_t si = 0; si < n10 && longest < kFillRun; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      const int64_t size = PayloadSize(*s);
      int64_t next = 0;
      ForEachBytePosition(*s, c, [&](uint32_t pos) {
        const int64_t p = pos;
        // Skips positions inside a run already measured: a run at 10 to 14 has length 5 and sets
        // next to 15, so it is not counted again from 11.
        if (p < next) return;
        int32_t run = 1;
        while (run < kRunCountLimit && p + run < size && payload[p + run] == c) ++run;
        longest = std::max(longest, run);
        next = p + run;
      });
    }
    if (longest >= kFillRun) {
      SetClass(*op, kCatMemory, "DATA");
      op->confidence = kDataConfidence;
      ++data;
      continue;
    }

    const double ratio = w30 > 0 ? static_cast<double>(op->occurrences) / static_cast<double>(w30) : 0.0;
    // In samples totalling 100000 bytes, 19 occurrences are too rare and 6001 too frequent. An
    // empty total gives a ratio of 0 and so also ends here.
    if (ratio > kMaxOpcodeFrequency || ratio < kMinOpcodeFrequency) {
      SetClass(*op, kCatMemory, "ILL");
      op->confidence = kIllegalConfidence;
      ++illegal;
      continue;
    }
    if (op->confidence > kNeighbourTestConfidence) continue;

    // Neighbours: an opcode among no classified opcodes is probably data.
    int32_t hits = 0, with_neighbour = 0;
    for (int32_t si = 0; si < n5 && hits < kNeighbourScanHits; ++si) {
      const RomSample* s = SampleAt(context, si);
      if (s == nullptr) continue;
      const uint8_t* payload = s->payload();
      const int64_t size = PayloadSize(*s);
      ForEachOccurrence(*s, c, op->length, [&](int64_t p) {
        ++hits;
        auto classified = [&](int64_t q) {
          // The window around an occurrence can extend past either end of the payload; such
          // positions count as unclassified.
          if (q < 0 || q >= size) return false;
          const OpcodeInfo* e = context.opcodes.ForByte(payload[q]);
          return e != nullptr && e->confidence > kNeighbourConfidence && e->category != kCatUnclassified &&
                 e->category != kCatMemory;
        };
        bool found = classified(p - 2) || classified(p - 1);
        // Covers the operand bytes and two bytes past the instruction. For length 2 at p = 100,
        // the checked offsets are 98, 99 and 101 to 103.
        for (int64_t q = p + 1; q <= p + op->length + 1 && !found; ++q) found = classified(q);
        if (found) ++with_neighbour;
        return hits < kNeighbourScanHits;
      });
    }
    // With 10 occurrences, 2 with a classified neighbour give 0.2 and the record becomes data,
    // while 3 give 0.3 and it stays.
    if (hits > kMinNeighbourHits && static_cast<double>(with_neighbour) / hits < kMinNeighbourShare) {
      SetClass(*op, kCatMemory, "DATA");
      op->confidence = kDataConfidence;
      ++data;
    }
  }
  std::printf("  Tier-3 elimination: %d data, %d illegal\n", data, illegal);
}
