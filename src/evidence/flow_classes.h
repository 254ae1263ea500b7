#pragma once

// Control-flow classes from operand targets, barriers and shared targets.
//  - Operand targets: for each opcode and each way its operand bytes can name
//    a target (a signed byte relative to the next instruction, or a two-byte
//    address in the decided byte order, resolved through the image's map), the
//    share of in-range targets that land on instruction starts, against the
//    share chance gives for the same targets: the start co-occurrence at that
//    distance for relative targets, the start density of the target's
//    neighbourhood for absolute ones. An opcode whose targets beat chance by a
//    clear z-score, with far fewer misses than chance, transfers control.
//    Repeats count once: the z-score is scaled by the share of distinct
//    targets, and for a relative field also by the share of distinct values,
//    unless its targets almost never miss. On a code map, a relative target
//    beyond the map is read against the sweep's starts there: code only a
//    branch not yet known leads to lies beyond it.
//  - Barriers: the share of an opcode's occurrences whose successor is reached
//    only as a target of another instruction (or is no content at all).
//    Control does not fall through a jump or a return. A branch just before
//    an opcode without a target field that lands just after it only skips it.
//    On a code map, a transfer whose successor only the few instructions
//    before it name ends a then-block, as a conditional branch may: its
//    barrier must show on its other occurrences too.
//  - Calls: the transferring opcode without a barrier whose targets most often
//    follow a barrier (functions start where the previous one ended), and
//    every such opcode whose targets are mostly its targets too. When no
//    barrier is known (data after most returns hides them), the opcode whose
//    targets mostly follow one one-byte opcode, which is then a barrier.
//  - Returns: one-byte barriers followed by function entries, unless often a
//    called function of their own (a jump through a register then, as is
//    such a function without entries after it), and the one-byte barrier the
//    code of an entry point runs into, or the one-byte instruction after
//    which it runs into fill, the image's end or the vector table (a barrier
//    then, however rarely seen; an instruction the fit read longer, whose
//    operand bytes would run there, is claimed at the length that stops
//    short of it). Other one-byte barriers get
//    no class: a then-block's last instruction, which a branch before it
//    skips past, also looks as if control never fell through it.
//  - Conditional returns: one-byte opcodes without a barrier that follow the
//    same opcodes the conditional branches follow, as strongly as the
//    branches do, and do not themselves precede the branches (those set the
//    flags the branches test). One seen only a few times must follow at
//    least two different opcodes, with enough evidence in all. On a code
//    map, the opcodes that differ from such a return only in a branch
//    family's condition field are the returns on the other conditions, when
//    their predecessors favour the branches' too, and once they are one byte
//    (FlowEvidence::return_if_one_byte marks one the model reads longer).
//  - Branch families: where the opcodes of the branches with one kind of
//    target field (relative or absolute), one length and one field offset
//    differ in only a few bits (the condition's field; a jump of the same
//    shape in or next to it is its "always" condition and widens it), a
//    rarer opcode of the same family whose targets beat chance less clearly
//    is a branch too
//    (counting on the code map only; its targets beyond the map that follow
//    a barrier, in code only a branch not yet known leads to, are no misses).
//    A member inside the field that the fit read at another length is read
//    at the family's; where its targets beat chance so, the result names
//    that length for the caller to refit with.
// Counting is limited to the code map when one is given.

#include <array>
#include <cstdint>
#include <vector>

#include "evidence/content.h"
#include "context/evidence_model.h"
#include "evidence/length_model.h"

namespace evidence {

struct FlowEvidence {
  FlowClass flow = FlowClass::kNone;
  OperandKind operand = OperandKind::kNone;
  int32_t operand_offset = 0;
  int32_t operand_bytes = 0;
  int64_t starts = 0;  // occurrences counted
  int64_t in_range = 0;
  int64_t hits = 0;
  double expected = 0.0;  // hits chance gives
  double z = 0.0;
  double barrier_share = 0.0;
  double barrier_z = 0.0;
  bool barrier = false;  // control never falls through
  double entry_share = 0.0;   // share of distinct targets that follow a barrier
  double call_share = 0.0;    // share of distinct targets shared with the main call
  double follows_branch = 0.0;  // bits per occurrence its predecessors favour the branches'
  bool return_if_one_byte = false;  // a conditional return's sibling the model reads longer
};

struct FlowResult {
  std::array<FlowEvidence, 256> opcodes{};
  int32_t main_call = -1;  // first byte of the main call, or -1
  double target_rate = 0.0;  // share of starts that are targets (the barrier baseline)
  // Lengths the flow evidence names for the caller to refit with, 0
  // elsewhere: on a code map, the length a branch family gives a member the
  // fit read at another length, where its targets at that length beat
  // chance; the length of the commonest relative branch for a one-byte
  // opcode that follows what the branches follow, where its targets at that
  // length beat chance as a transfer's must (a branch read short, not a
  // conditional return); and the length at which an instruction the code of
  // entry points ends with stops short of the fill, the image's end or the
  // vector table its operand bytes would run into.
  std::array<uint8_t, 256> claimed_lengths{};
};

// Which starts a classification counts.
enum class Counting {
  kAllContent,    // a first decoding: every start outside fill
  kMarkedClass,   // a first decoding, but only the starts the caller marked kCode (one content class)
  kCodeMap,       // the starts inside the code map an earlier decoding traced
};

// Classifies every first byte; sets kTarget at the targets of transferring
// opcodes. known_call, when not -1, is the call an earlier decoding found.
FlowResult ClassifyFlow(std::vector<Image>& images, const LengthModel& model, bool big_endian, Counting counting,
                        int32_t known_call = -1);

// For flow classes a first decoding gave (counted on all content): the
// opcodes that classify as branches on the code map the images now carry,
// and had no class, become branches. A branch family's rarer members are
// read on a code map only, and a branch's targets stand out more clearly
// where data no longer dilutes them. Nothing else changes: the first
// decoding's classes are what its fit won by, and its call and barriers drew
// the code map. Also returns the lengths the map's flow evidence names for
// the opcodes still without a class (see FlowResult::claimed_lengths).
struct CodeMapBranches {
  std::vector<uint8_t> added;  // the opcodes that became branches
  std::array<uint8_t, 256> claimed_lengths{};
};
CodeMapBranches AddCodeMapBranches(std::vector<Image> images, const LengthModel& model, bool big_endian,
                                   FlowResult& flow);

// Target offset of the operand field of ev in the instruction at i, or -1.
int64_t OperandTarget(const Image& image, uint32_t i, int32_t length, const FlowEvidence& ev, bool big_endian);

}  // namespace evidence
