// Control-flow classes on hand-built programs whose truth is known: real
// relative branches, a short constant operand that an idiom makes land on
// instruction starts, an opcode whose operand always names its own
// successor, a call whose function entries the first decoding misses
// where data stands before them, an address constant that names the
// same instruction start in every image, a routine every image shares,
// interrupt handlers that end in a
// return of their own, a one-byte function that jumps through a register,
// an instruction a branch always skips or that ends a then-block, a
// compare-and-branch whose cases lie beyond the code map, a family of
// branches with a rare member
// (read on a code map, also after a first decoding's classes, and given the
// family's length where the fit read it longer), a
// conditional return beside the compare that sets its flags, and a load of
// code addresses that is no branch.

#include "evidence/flow_classes.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace {

using namespace evidence;

constexpr uint8_t kPlainFirst = 0x10;  // 64 one-byte opcodes
constexpr uint8_t kLongFirst = 0x50;   // 16 three-byte opcodes
constexpr uint8_t kBranch = 0x60;      // two bytes, a displacement to a start
constexpr uint8_t kConstant = 0x61;    // two bytes, always the same small value
constexpr uint8_t kSelf = 0x62;        // two bytes, displacement 0: names its successor

struct Program {
  LengthModel model;
  std::vector<uint8_t> bytes;
};

// A displacement for the two-byte relative branch at offset at: to any start
// within reach, chosen by pick.
template <class Pick>
uint8_t DisplacementToAStart(uint32_t at, const std::vector<uint32_t>& starts, Pick&& pick) {
  const int64_t next = at + 2;
  std::vector<uint32_t> reach;
  for (uint32_t s : starts)
    if (static_cast<int64_t>(s) - next >= -100 && static_cast<int64_t>(s) - next <= 100) reach.push_back(s);
  return static_cast<uint8_t>(
      static_cast<int8_t>(static_cast<int64_t>(reach[pick(static_cast<uint32_t>(reach.size()))]) - next));
}

// A program of one-byte opcodes and two-byte relative branches, written in
// order; Aim gives every branch a displacement to a start within reach.
struct BranchProgram {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> starts, branches;
  void Put(uint8_t op) {
    starts.push_back(static_cast<uint32_t>(bytes.size()));
    bytes.push_back(op);
  }
  void Branch(uint8_t op) {
    starts.push_back(static_cast<uint32_t>(bytes.size()));
    branches.push_back(static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), {op, 0});
  }
  template <class Pick>
  void Aim(Pick&& pick) {
    for (uint32_t at : branches) bytes[at + 1] = DisplacementToAStart(at, starts, pick);
  }
};

Program MakeProgram(uint32_t seed) {
  Program p;
  for (int x = 0; x < 64; ++x) p.model.length[kPlainFirst + x] = 1;
  for (int x = 0; x < 16; ++x) p.model.length[kLongFirst + x] = 3;
  p.model.length[kBranch] = p.model.length[kConstant] = p.model.length[kSelf] = 2;

  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto plain = [&] { p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64))); };
  const auto longer = [&] {
    p.bytes.push_back(static_cast<uint8_t>(kLongFirst + pick(16)));
    p.bytes.push_back(static_cast<uint8_t>(pick(256)));
    p.bytes.push_back(static_cast<uint8_t>(pick(256)));
  };
  std::vector<uint32_t> starts;
  std::vector<uint32_t> branches;
  while (p.bytes.size() < 24000) {
    starts.push_back(static_cast<uint32_t>(p.bytes.size()));
    const uint32_t kind = pick(100);
    if (kind < 55) {
      plain();
    } else if (kind < 77) {
      longer();
    } else if (kind < 87) {
      branches.push_back(static_cast<uint32_t>(p.bytes.size()));
      p.bytes.insert(p.bytes.end(), {kBranch, 0});
    } else if (kind < 94) {
      // The idiom: three one-byte instructions follow, so the constant 3
      // lands on a start; one time in ten something else follows.
      p.bytes.insert(p.bytes.end(), {kConstant, 3});
      starts.push_back(static_cast<uint32_t>(p.bytes.size()));
      plain();
      starts.push_back(static_cast<uint32_t>(p.bytes.size()));
      if (pick(10) == 0) {
        longer();
      } else {
        plain();
        starts.push_back(static_cast<uint32_t>(p.bytes.size()));
        plain();
      }
    } else {
      p.bytes.insert(p.bytes.end(), {kSelf, 0});
    }
  }
  // Branch displacements: any start within reach.
  for (uint32_t at : branches) p.bytes[at + 1] = DisplacementToAStart(at, starts, pick);
  return p;
}

// One image of the program's bytes, loaded at address 0, swept with its model.
std::vector<Image> SweptImage(const std::vector<uint8_t>& bytes, const LengthModel& model) {
  std::vector<Image> images(1);
  Image& image = images[0];
  image.bytes = bytes.data();
  image.size = static_cast<uint32_t>(bytes.size());
  image.flags.assign(image.size, 0);
  image.map.found = true;
  image.map.chunk_size = image.size;
  image.map.image_size = image.size;
  image.map.addresses = {0};
  SweepStarts(image, model);
  return images;
}

TEST(FlowClasses, TellsBranchesFromConstantsAndSelfNamingOperands) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Program p = MakeProgram(seed);
    std::vector<Image> images = SweptImage(p.bytes, p.model);

    const FlowResult flow = ClassifyFlow(images, p.model, false, Counting::kAllContent);
    EXPECT_EQ(flow.opcodes[kBranch].operand, OperandKind::kRelative);
    EXPECT_NE(flow.opcodes[kBranch].flow, FlowClass::kNone);
    // A constant that lands on starts because of what follows it, again and
    // again, is one piece of evidence, not hundreds.
    EXPECT_EQ(flow.opcodes[kConstant].flow, FlowClass::kNone);
    // Control falls through an instruction that names its own successor.
    EXPECT_FALSE(flow.opcodes[kSelf].barrier);
    EXPECT_NE(flow.opcodes[kSelf].flow, FlowClass::kJump);
    for (int x = 0; x < 64; ++x) EXPECT_EQ(flow.opcodes[kPlainFirst + x].flow, FlowClass::kNone);
  }
}

// Functions ending in a one-byte return, every fifth one after a block of
// data whose last byte starts a three-byte instruction, so that a linear
// decoding runs over that function's entry.
struct CallProgram {
  LengthModel model;
  std::vector<uint8_t> bytes;
};

constexpr uint8_t kCall = 0x70;  // three bytes, a little-endian function address
constexpr uint8_t kReturn = 0x71;
constexpr uint8_t kDataFirst = 0x80;  // data bytes, one byte long as opcodes

// With trampolines, every tenth function is one byte: an opcode of its own
// that jumps through a register (a call through a pointer calls it), and no
// data stands between the functions.
constexpr uint8_t kTrampoline = 0x72;

CallProgram MakeCallProgram(uint32_t seed, bool trampolines = false) {
  CallProgram p;
  p.model.length[kTrampoline] = 1;
  for (int x = 0; x < 64; ++x) p.model.length[kPlainFirst + x] = 1;
  for (int x = 0; x < 16; ++x) p.model.length[kLongFirst + x] = 3;
  p.model.length[kCall] = 3;
  p.model.length[kReturn] = 1;

  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<uint32_t> entries, calls;
  for (int f = 0; f < 120; ++f) {
    if (!trampolines && f > 0 && f % 5 == 0) {
      for (uint32_t k = 16 + pick(48); k > 0; --k) p.bytes.push_back(static_cast<uint8_t>(kDataFirst + pick(128)));
      p.bytes.push_back(kLongFirst);
    }
    entries.push_back(static_cast<uint32_t>(p.bytes.size()));
    if (trampolines && f % 10 == 3) {
      p.bytes.push_back(kTrampoline);
      continue;
    }
    for (uint32_t k = 20 + pick(40); k > 0; --k) {
      const uint32_t kind = pick(100);
      if (kind < 60) {
        p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64)));
      } else if (kind < 90) {
        p.bytes.insert(p.bytes.end(), {static_cast<uint8_t>(kLongFirst + pick(16)), static_cast<uint8_t>(pick(256)),
                                       static_cast<uint8_t>(pick(256))});
      } else {
        calls.push_back(static_cast<uint32_t>(p.bytes.size()));
        p.bytes.insert(p.bytes.end(), {kCall, 0, 0});
      }
    }
    p.bytes.push_back(kReturn);
  }
  for (uint32_t at : calls) {
    const uint32_t entry = entries[pick(static_cast<uint32_t>(entries.size()))];
    p.bytes[at + 1] = static_cast<uint8_t>(entry);
    p.bytes[at + 2] = static_cast<uint8_t>(entry >> 8);
  }
  return p;
}

// Functions that call functions a few entries away, with local conditional
// branches L (three bytes, to a start of their own function), and a load P
// (three bytes) of the entry of a function no call names, as a program
// installs a handler. On the code map P's targets are starts as often as a
// transfer's, but they lie far away, farther than the calls reach: P is no
// branch, though its operand still names code. L, as local as any branch,
// stays one.
TEST(FlowClasses, ALoadOfCodeAddressesIsNoBranch) {
  constexpr uint8_t kLocal = 0x73, kPointer = 0x74;
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    LengthModel model;
    for (int x = 0; x < 64; ++x) model.length[kPlainFirst + x] = 1;
    model.length[kCall] = model.length[kLocal] = model.length[kPointer] = 3;
    model.length[kReturn] = 1;
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> entries;
    std::vector<std::pair<uint32_t, uint32_t>> calls;   // (offset, calling function)
    std::vector<std::pair<uint32_t, uint32_t>> locals;  // (offset, target)
    std::vector<uint32_t> pointers;                     // offsets
    constexpr uint32_t kFunctions = 200;
    for (uint32_t f = 0; f < kFunctions; ++f) {
      entries.push_back(static_cast<uint32_t>(bytes.size()));
      std::vector<uint32_t> starts;
      for (uint32_t k = 20 + pick(30); k > 0; --k) {
        starts.push_back(static_cast<uint32_t>(bytes.size()));
        const uint32_t kind = pick(100);
        if (kind < 10) {
          calls.emplace_back(static_cast<uint32_t>(bytes.size()), f);
          bytes.insert(bytes.end(), {kCall, 0, 0});
        } else if (kind < 18 && starts.size() > 1) {
          locals.emplace_back(static_cast<uint32_t>(bytes.size()), starts[pick(static_cast<uint32_t>(starts.size() - 1))]);
          bytes.insert(bytes.end(), {kLocal, 0, 0});
        } else if (kind < 21) {
          pointers.push_back(static_cast<uint32_t>(bytes.size()));
          bytes.insert(bytes.end(), {kPointer, 0, 0});
        } else {
          bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64)));
        }
      }
      bytes.push_back(kReturn);
    }
    const auto put = [&](uint32_t at, uint32_t address) {
      bytes[at + 1] = static_cast<uint8_t>(address);
      bytes[at + 2] = static_cast<uint8_t>(address >> 8);
    };
    // Calls name even functions within eight of their own, pointers odd ones anywhere.
    for (const auto& [at, f] : calls)
      put(at, entries[std::min(kFunctions - 2, (f + kFunctions - 8 + pick(17)) % kFunctions & ~1u)]);
    for (uint32_t at : pointers) put(at, entries[pick(kFunctions / 2) * 2 + 1]);
    for (const auto& [at, target] : locals) put(at, target);
    std::vector<Image> images = SweptImage(bytes, model);
    for (uint8_t& flag : images[0].flags) flag |= kCode;
    const FlowResult flow = ClassifyFlow(images, model, false, Counting::kCodeMap);
    ASSERT_EQ(flow.main_call, kCall);
    EXPECT_EQ(flow.opcodes[kLocal].flow, FlowClass::kBranch);
    EXPECT_EQ(flow.opcodes[kPointer].flow, FlowClass::kNone);
    EXPECT_EQ(flow.opcodes[kPointer].operand, OperandKind::kAbsolute);
  }
}

// Eight images of the branch program, each with the same routine appended:
// a one-byte opcode of its own, then a loop whose head follows it and which
// a branch closes. Copied into every image, the loop head looks reached only
// as a target after that opcode eight times; read once, it is one
// occurrence, too few to make a barrier.
TEST(FlowClasses, ARoutineEveryImageSharesIsOneTestOfABarrier) {
  constexpr uint8_t kBeforeLoop = 0x74;
  std::vector<Program> programs;
  for (uint32_t seed = 1; seed <= 8; ++seed) programs.push_back(MakeProgram(seed));
  LengthModel model = programs[0].model;
  model.length[kBeforeLoop] = 1;
  // The routine: one-byte instructions around the loop, long enough to be
  // found again in every image.
  std::vector<uint8_t> routine;
  for (int k = 0; k < 48; ++k) routine.push_back(static_cast<uint8_t>(kPlainFirst + (k * 7) % 64));
  routine.insert(routine.end(), {kBeforeLoop, 0x15, 0x16, 0x17, kBranch, static_cast<uint8_t>(-5)});
  for (int k = 0; k < 48; ++k) routine.push_back(static_cast<uint8_t>(kPlainFirst + (k * 11) % 64));
  for (Program& p : programs) p.bytes.insert(p.bytes.end(), routine.begin(), routine.end());
  std::vector<Image> images;
  for (const Program& p : programs) images.push_back(SweptImage(p.bytes, model)[0]);
  MarkRepeats(images);
  const FlowResult flow = ClassifyFlow(images, model, false, Counting::kAllContent);
  EXPECT_EQ(flow.opcodes[kBranch].operand, OperandKind::kRelative);
  EXPECT_FALSE(flow.opcodes[kBeforeLoop].barrier);
  EXPECT_EQ(flow.opcodes[kBeforeLoop].flow, FlowClass::kNone);
}

// A one-byte opcode after which a branch before it always lands. Just
// before it, the branch skips it (a compiler's 16-bit decrement: decrement the
// low byte, branch past the high byte's decrement unless it wrapped): control
// falls through it, and it is no barrier. Three instructions before it, it
// ends a then-block: control seems not to fall through it, but without
// function entries after it, and never called as a function of its own, that
// is no evidence of a jump; it stays a barrier and has no class.
TEST(FlowClasses, AnInstructionABranchLandsJustAfterHasNoClass) {
  constexpr uint8_t kLandedAfter = 0x75;
  struct LandingCase {
    int32_t between;  // one-byte instructions between the branch and it
    bool barrier;
  };
  for (const LandingCase& c : {LandingCase{0, false}, LandingCase{3, true}})
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(seed);
      SCOPED_TRACE(c.between);
      Program p = MakeProgram(seed);
      p.model.length[kLandedAfter] = 1;
      for (int k = 0; k < 60; ++k) {
        for (int j = 0; j < 6; ++j) p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + (k * 5 + j * 3) % 64));
        p.bytes.insert(p.bytes.end(), {kBranch, static_cast<uint8_t>(c.between + 1)});
        for (int j = 0; j < c.between; ++j) p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + (k + 9 * j) % 64));
        p.bytes.push_back(kLandedAfter);
      }
      std::vector<Image> images = SweptImage(p.bytes, p.model);
      const FlowResult flow = ClassifyFlow(images, p.model, false, Counting::kAllContent);
      EXPECT_EQ(flow.opcodes[kBranch].operand, OperandKind::kRelative);
      EXPECT_EQ(flow.opcodes[kLandedAfter].barrier, c.barrier);
      EXPECT_EQ(flow.opcodes[kLandedAfter].flow, FlowClass::kNone);
    }
}

// The branch program with units appended: "branch +4; plain; C", where C is
// a compare-and-branch of three bytes (a constant, then a displacement) that
// ends the then-block the branch skips, so only that branch names what
// follows C; "branch +9; seven plains; J", a jump whose successor a branch
// names from further back; then a one-byte end and a case block of one- and
// three-byte instructions that only C leads to, which the code map has not
// reached. Every fourth unit holds a decoy D of C's shape instead, whose
// displacement lands anywhere in the case block. On the code map, C's
// targets beyond it land on the sweep's starts far above chance: C is a
// branch, and not the jump its then-block ends alone would make it. D is
// nothing, and J stays a jump.
TEST(FlowClasses, ACompareAndBranchWhoseCasesLieBeyondTheMapIsABranch) {
  constexpr uint8_t kCompareBranch = 0x76, kDecoy = 0x77, kJumpOp = 0x78, kEnd = 0x79;
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    Program p = MakeProgram(seed);
    p.model.length[kCompareBranch] = p.model.length[kDecoy] = 3;
    p.model.length[kJumpOp] = 2;
    p.model.length[kEnd] = 1;
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto plain = [&] { p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64))); };
    std::vector<std::pair<uint32_t, uint32_t>> cases;  // [begin, end) of each case block
    for (int k = 0; k < 80; ++k) {
      p.bytes.insert(p.bytes.end(), {kBranch, 4});
      plain();
      const uint32_t at = static_cast<uint32_t>(p.bytes.size());
      p.bytes.insert(p.bytes.end(), {k % 4 == 3 ? kDecoy : kCompareBranch, static_cast<uint8_t>(pick(256)), 0});
      p.bytes.insert(p.bytes.end(), {kBranch, 9});
      for (int j = 0; j < 7; ++j) plain();
      p.bytes.insert(p.bytes.end(), {kJumpOp, static_cast<uint8_t>(static_cast<int8_t>(pick(7)) - 9)});
      p.bytes.push_back(kEnd);
      const uint32_t begin = static_cast<uint32_t>(p.bytes.size());
      std::vector<uint32_t> starts;
      for (int j = 0; j < 8; ++j) {
        starts.push_back(static_cast<uint32_t>(p.bytes.size()));
        if (pick(2) == 0) {
          plain();
        } else {
          p.bytes.insert(p.bytes.end(), {static_cast<uint8_t>(kLongFirst + pick(16)), static_cast<uint8_t>(pick(256)),
                                         static_cast<uint8_t>(pick(256))});
        }
      }
      const uint32_t end = static_cast<uint32_t>(p.bytes.size());
      cases.emplace_back(begin, end);
      const uint32_t target = k % 4 == 3 ? begin + pick(end - begin) : starts[pick(8)];
      p.bytes[at + 2] = static_cast<uint8_t>(static_cast<int8_t>(target - (at + 3)));
    }
    std::vector<Image> images = SweptImage(p.bytes, p.model);
    for (uint8_t& f : images[0].flags) f |= kCode;
    for (const auto& [begin, end] : cases)
      for (uint32_t i = begin; i < end; ++i) images[0].flags[i] &= static_cast<uint8_t>(~kCode);
    const FlowResult flow = ClassifyFlow(images, p.model, false, Counting::kCodeMap);
    EXPECT_EQ(flow.opcodes[kCompareBranch].flow, FlowClass::kBranch);
    EXPECT_EQ(flow.opcodes[kCompareBranch].operand, OperandKind::kRelative);
    EXPECT_EQ(flow.opcodes[kCompareBranch].operand_offset, 2);
    EXPECT_EQ(flow.opcodes[kDecoy].flow, FlowClass::kNone);
    EXPECT_EQ(flow.opcodes[kJumpOp].flow, FlowClass::kJump);
  }
}

TEST(FlowClasses, FindsTheCallWhoseEntriesADataBlockHidesFromTheFirstDecoding) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const CallProgram p = MakeCallProgram(seed);
    std::vector<Image> images = SweptImage(p.bytes, p.model);

    const FlowResult flow = ClassifyFlow(images, p.model, false, Counting::kAllContent);
    EXPECT_EQ(flow.main_call, kCall);
    EXPECT_EQ(flow.opcodes[kCall].flow, FlowClass::kCall);
    EXPECT_EQ(flow.opcodes[kCall].operand, OperandKind::kAbsolute);
    EXPECT_EQ(flow.opcodes[kReturn].flow, FlowClass::kReturn);
  }
}

// Functions of one byte, called like the others, each followed by the next
// function: control does not fall through that byte, and function entries
// follow it as they follow the return, but a function that only returned
// would do nothing; it jumps through a register.
TEST(FlowClasses, AOneByteFunctionThatIsCalledJumpsThroughARegister) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const CallProgram p = MakeCallProgram(seed, true);
    std::vector<Image> images = SweptImage(p.bytes, p.model);
    const FlowResult flow = ClassifyFlow(images, p.model, false, Counting::kAllContent);
    EXPECT_EQ(flow.main_call, kCall);
    EXPECT_EQ(flow.opcodes[kReturn].flow, FlowClass::kReturn);
    EXPECT_TRUE(flow.opcodes[kTrampoline].barrier);
    EXPECT_EQ(flow.opcodes[kTrampoline].flow, FlowClass::kJump);
  }
}

// The call program of four seeds, each followed by two interrupt handlers
// the container's vectors name: a few one-byte instructions and a call,
// then a one-byte opcode of their own that control never falls through. What
// follows a handler is the next handler, or fill; no function entry follows
// it, yet the handlers' entries make it a return. With one handler per
// image, its return is seen four times, too rarely for a barrier, but the
// handler's code runs into fill after it: a return all the same. Without
// those entries it is none. Read three bytes long (too rare for the fit to
// weigh), its operand bytes would be fill: it is claimed at one byte, and
// is no return until it has that length.
TEST(FlowClasses, TheBarrierThatEndsAnEntrysCodeIsAReturn) {
  constexpr uint8_t kHandlerReturn = 0x73;
  for (int per_image : {2, 1}) {
    for (int fitted_length : {1, 3}) {
      SCOPED_TRACE(testing::Message() << per_image << " per image, fitted at " << fitted_length);
      std::vector<CallProgram> programs;
      for (uint32_t seed : {1u, 2u, 3u, 4u}) programs.push_back(MakeCallProgram(seed));
      LengthModel model = programs[0].model;
      model.length[kHandlerReturn] = static_cast<uint8_t>(fitted_length);
      std::vector<std::vector<uint32_t>> handlers;
      for (CallProgram& p : programs) {
        handlers.emplace_back();
        for (int h = 0; h < per_image; ++h) {
          handlers.back().push_back(static_cast<uint32_t>(p.bytes.size()));
          for (int k = 0; k < 6; ++k) p.bytes.push_back(static_cast<uint8_t>(kPlainFirst + 7 * k + h));
          // A handler calls a function on its way, and control comes back.
          p.bytes.insert(p.bytes.end(), {kCall, 0, 0});
          p.bytes.push_back(kHandlerReturn);
        }
        p.bytes.insert(p.bytes.end(), 16, 0xFF);
      }
      for (bool vectors : {true, false}) {
        SCOPED_TRACE(vectors ? "handlers are entries" : "no entries");
        std::vector<Image> images;
        for (size_t k = 0; k < programs.size(); ++k) {
          Image image = SweptImage(programs[k].bytes, model)[0];
          MarkFill(image);
          SweepStarts(image, model);
          if (vectors) image.entries = handlers[k];
          images.push_back(std::move(image));
        }
        const FlowResult flow = ClassifyFlow(images, model, false, Counting::kAllContent);
        EXPECT_EQ(flow.main_call, kCall);
        EXPECT_EQ(flow.opcodes[kReturn].flow, FlowClass::kReturn);
        EXPECT_EQ(flow.opcodes[kHandlerReturn].flow == FlowClass::kReturn, vectors && fitted_length == 1);
        EXPECT_EQ(flow.claimed_lengths[kHandlerReturn], vectors && fitted_length == 3 ? 1 : 0);
      }
    }
  }
}

// Sixteen images, each opening with a block of three-byte instructions
// (starts are sparse there) whose first instruction an address constant
// names again and again, as a program sets up its stack or a pointer.
TEST(FlowClasses, OneOperandValueNamingAStartIsNoTransfer) {
  constexpr uint8_t kFixed = 0x72;  // three bytes, always address 0
  LengthModel model;
  for (int x = 0; x < 64; ++x) model.length[kPlainFirst + x] = 1;
  for (int x = 0; x < 16; ++x) model.length[kLongFirst + x] = 3;
  model.length[kFixed] = 3;
  std::mt19937 rng(7);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<std::vector<uint8_t>> programs(16);
  std::vector<Image> images;
  for (std::vector<uint8_t>& bytes : programs) {
    for (int k = 0; k < 86; ++k)
      bytes.insert(bytes.end(), {static_cast<uint8_t>(kLongFirst + pick(16)), static_cast<uint8_t>(pick(256)),
                                 static_cast<uint8_t>(pick(256))});
    while (bytes.size() < 3000) {
      const uint32_t kind = pick(100);
      if (kind < 60) bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64)));
      else if (kind < 97)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(kLongFirst + pick(16)), static_cast<uint8_t>(pick(256)),
                                   static_cast<uint8_t>(pick(256))});
      else bytes.insert(bytes.end(), {kFixed, 0, 0});
    }
    images.push_back(std::move(SweptImage(bytes, model)[0]));
  }
  const FlowResult flow = ClassifyFlow(images, model, false, Counting::kAllContent);
  EXPECT_EQ(flow.opcodes[kFixed].flow, FlowClass::kNone);
  EXPECT_EQ(flow.opcodes[kFixed].operand, OperandKind::kNone);
}

// Three common branches whose opcodes differ in a few bits (the condition's
// field: two bits, or three with only three of its eight conditions in common
// use, the middle or an end bit perhaps in none of them), a further opcode of
// that family seen rarely (missing its target now and then, or seen on fewer
// targets than a claim needs anyway), and an opcode outside the family (one
// bit away, but not next to the field) used just as rarely and just as much
// like a branch. Too few to pass the claim threshold alone, the family member
// is a branch; the other is not. A common branch of the same shape far away in
// the opcode map (a family of its own) leaves the family as it is; a jump of
// that shape next to the field (its "always" condition, fill after it) widens
// the field to hold it.
TEST(FlowClasses, ARareMemberOfABranchFamilyIsABranch) {
  struct FamilyCase {
    uint8_t family[3];
    uint8_t rare_sibling;
    uint8_t rare_outsider;
    bool absolute;   // three-byte branches to an address, else two-byte relative ones
    uint32_t rare;   // per 10,000 instructions, each of the two rare opcodes
    bool sibling_misses;  // an absolute sibling's target is any byte one time in four
    uint8_t far_branch;   // a further common branch far from the family, or 0
    uint8_t jump;         // a jump of the family's shape, or 0
  };
  constexpr FamilyCase kCases[] = {{{0x60, 0x64, 0x68}, 0x6C, 0x63, false, 10, false, 0, 0},
                                   {{0x60, 0x80, 0xE0}, 0xA0, 0x63, false, 10, false, 0, 0},
                                   {{0xC2, 0xCA, 0xD2}, 0xDA, 0xC3, true, 10, true, 0, 0},
                                   {{0xC2, 0xCA, 0xE2}, 0xDA, 0xC3, true, 4, false, 0, 0},
                                   {{0x82, 0x8A, 0x92}, 0xA2, 0x83, true, 10, false, 0, 0},
                                   {{0x60, 0x64, 0x68}, 0x70, 0x61, false, 10, false, 0, 0},
                                   {{0x60, 0x64, 0x68}, 0x6C, 0x63, false, 10, false, 0xE1, 0},
                                   {{0x60, 0x64, 0x68}, 0x74, 0x61, false, 10, false, 0, 0x70},
                                   {{0x60, 0x64, 0x68}, 0x6C, 0x63, false, 5, false, 0, 0}};
  for (const FamilyCase& c : kCases)
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      SCOPED_TRACE(int{c.rare_sibling});
      const int32_t length = c.absolute ? 3 : 2;
      LengthModel model;
      for (int x = 0; x < 64; ++x) model.length[kPlainFirst + x] = 1;
      for (int x = 0; x < 16; ++x) model.length[kLongFirst + x] = 3;
      for (uint8_t b : c.family) model.length[b] = static_cast<uint8_t>(length);
      if (c.far_branch != 0) model.length[c.far_branch] = static_cast<uint8_t>(length);
      if (c.jump != 0) model.length[c.jump] = static_cast<uint8_t>(length);
      model.length[c.rare_sibling] = model.length[c.rare_outsider] = static_cast<uint8_t>(length);
      std::mt19937 rng(seed);
      const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      std::vector<uint8_t> bytes;
      std::vector<uint32_t> starts, branches;
      while (bytes.size() < 24000) {
        starts.push_back(static_cast<uint32_t>(bytes.size()));
        const uint32_t kind = pick(10000);
        if (kind < 6000) {
          bytes.push_back(static_cast<uint8_t>(kPlainFirst + pick(64)));
        } else if (c.jump != 0 && kind < 6300) {
          branches.push_back(static_cast<uint32_t>(bytes.size()));
          bytes.insert(bytes.end(), {c.jump, 0});
          bytes.insert(bytes.end(), 16, 0xFF);
        } else if (kind < 8500) {
          bytes.insert(bytes.end(), {static_cast<uint8_t>(kLongFirst + pick(16)), static_cast<uint8_t>(pick(256)),
                                     static_cast<uint8_t>(pick(256))});
        } else {
          const auto common = [&] {
            const uint32_t which = pick(c.far_branch != 0 ? 4 : 3);
            return which < 3 ? c.family[which] : c.far_branch;
          };
          const uint8_t op = kind < 10000 - 2 * c.rare ? common()
                             : kind < 10000 - c.rare   ? c.rare_sibling
                                                       : c.rare_outsider;
          branches.push_back(static_cast<uint32_t>(bytes.size()));
          bytes.insert(bytes.end(), {op, 0});
          if (c.absolute) bytes.push_back(0);
        }
      }
      for (uint32_t at : branches) {
        if (c.absolute) {
          // Any start of the image; a missing sibling's own targets fall
          // short of a claim.
          uint32_t target = starts[pick(static_cast<uint32_t>(starts.size()))];
          if (bytes[at] == c.rare_sibling && c.sibling_misses && pick(4) == 0)
            target = pick(static_cast<uint32_t>(bytes.size()));
          bytes[at + 1] = static_cast<uint8_t>(target);
          bytes[at + 2] = static_cast<uint8_t>(target >> 8);
          continue;
        }
        bytes[at + 1] = DisplacementToAStart(at, starts, pick);
      }
      // The whole program (but its fill) is the code map: families are read there.
      const auto code_map = [&](const LengthModel& m) {
        std::vector<Image> swept = SweptImage(bytes, m);
        MarkFill(swept[0]);
        SweepStarts(swept[0], m);
        for (uint8_t& f : swept[0].flags)
          if (!(f & kFill)) f |= kCode;
        return swept;
      };
      std::vector<Image> images = code_map(model);
      const FlowResult flow = ClassifyFlow(images, model, false, Counting::kCodeMap);
      for (uint8_t b : c.family) EXPECT_EQ(flow.opcodes[b].flow, FlowClass::kBranch) << int{b};
      const OperandKind kind = c.absolute ? OperandKind::kAbsolute : OperandKind::kRelative;
      for (uint8_t b : c.family) EXPECT_EQ(flow.opcodes[b].operand, kind) << int{b};
      EXPECT_LT(flow.opcodes[c.rare_sibling].z, 4.0);
      EXPECT_EQ(flow.opcodes[c.rare_sibling].flow, FlowClass::kBranch);
      EXPECT_EQ(flow.opcodes[c.rare_sibling].operand, kind);
      EXPECT_EQ(flow.opcodes[c.rare_outsider].flow, FlowClass::kNone);
      // A first decoding's classes leave the family alone; read on the code
      // map afterwards, they gain the rare member and nothing else.
      std::vector<Image> first = code_map(model);
      FlowResult first_flow = ClassifyFlow(first, model, false, Counting::kAllContent);
      EXPECT_EQ(first_flow.opcodes[c.rare_sibling].flow, FlowClass::kNone);
      const CodeMapBranches read = AddCodeMapBranches(first, model, false, first_flow);
      EXPECT_EQ(read.added, std::vector<uint8_t>{c.rare_sibling});
      EXPECT_EQ(first_flow.opcodes[c.rare_sibling].flow, FlowClass::kBranch);
      EXPECT_EQ(first_flow.opcodes[c.rare_outsider].flow, FlowClass::kNone);
      // Read by the model as four bytes long (merged with what follows), the
      // rare member inside the family's field is given the family's length;
      // one that would extend the field is not, nor is the outsider.
      LengthModel misfit = model;
      misfit.length[c.rare_sibling] = misfit.length[c.rare_outsider] = 4;
      std::vector<Image> merged = code_map(misfit);
      const FlowResult merged_flow = ClassifyFlow(merged, misfit, false, Counting::kCodeMap);
      // The field: the bits from the lowest to the highest the members differ in.
      uint32_t differ = 0;
      for (uint8_t b : c.family) differ |= static_cast<uint32_t>(b ^ c.family[0]);
      if (c.jump != 0) {
        EXPECT_EQ(flow.opcodes[c.jump].flow, FlowClass::kJump);
        differ |= static_cast<uint32_t>(c.jump ^ c.family[0]);
      }
      const uint32_t field = ((1u << std::bit_width(differ)) - 1) & ~((1u << std::countr_zero(differ)) - 1);
      const bool in_field = ((c.rare_sibling ^ c.family[0]) & ~field) == 0;
      // Seen as rarely as five times in 10,000 it is a branch at the family's
      // length, but another length is changed only on kSiblingZ evidence.
      for (int x = 0; x < 256; ++x) {
        if (x == c.rare_sibling && c.rare < 10) continue;
        EXPECT_EQ(merged_flow.claimed_lengths[x], x == c.rare_sibling && in_field ? length : 0) << x;
      }
      // So does the code map a first decoding's classes are read on, for
      // the caller to trace at that length.
      if (c.rare >= 10) {
        std::vector<Image> first_merged = code_map(misfit);
        FlowResult merged_first = ClassifyFlow(first_merged, misfit, false, Counting::kAllContent);
        const CodeMapBranches on_map = AddCodeMapBranches(first_merged, misfit, false, merged_first);
        EXPECT_EQ(on_map.claimed_lengths[c.rare_sibling], in_field ? length : 0);
        EXPECT_EQ(on_map.claimed_lengths[c.rare_outsider], 0);
      }
    }
}

// A load L, a compare C and a conditional return R, all one byte: "L C
// branch", "L branch" and "L C R". R follows what the branches follow (C),
// and so does C (it follows L, which also precedes branches); C itself
// precedes the branches, so it sets their flags and is no conditional. A
// fourth, P, in "L P", follows what half the branches follow: it favours the
// branches' predecessors less than the branches do, and is none. Two rare
// ones are seen five times each: Q after C and after a second compare D (as
// in "L D branch"), a conditional return; O after D alone, one copied
// sequence, none.
TEST(FlowClasses, ACompareBeforeTheBranchesIsNoConditionalReturn) {
  constexpr uint8_t kLoad = kPlainFirst, kCompare = kPlainFirst + 1, kCondReturn = kPlainFirst + 2,
                    kPartial = kPlainFirst + 3, kOtherCompare = kPlainFirst + 4, kRareReturn = kPlainFirst + 5,
                    kOneSource = kPlainFirst + 6;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    LengthModel model;
    for (int x = 0; x < 64; ++x) model.length[kPlainFirst + x] = 1;
    model.length[kBranch] = 2;
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    BranchProgram program;
    const auto put = [&](uint8_t op) { program.Put(op); };
    const auto branch = [&] { program.Branch(kBranch); };
    while (program.bytes.size() < 24000) {
      const uint32_t kind = pick(100);
      if (kind < 6) {
        put(kLoad);
        put(kCompare);
        branch();
      } else if (kind < 12) {
        put(kLoad);
        branch();
      } else if (kind < 16) {
        put(kLoad);
        put(kCompare);
        put(kCondReturn);
      } else if (kind < 20) {
        put(kLoad);
        put(kPartial);
      } else if (kind < 23) {
        put(kLoad);
        put(kOtherCompare);
        branch();
      } else {
        put(static_cast<uint8_t>(kPlainFirst + 7 + pick(57)));
      }
    }
    for (int k = 0; k < 5; ++k) {
      for (uint8_t op : {kLoad, k < 2 ? kCompare : kOtherCompare, kRareReturn}) put(op);
      for (uint8_t op : {kLoad, kOtherCompare, kOneSource}) put(op);
    }
    program.Aim(pick);
    std::vector<Image> images = SweptImage(program.bytes, model);
    const FlowResult flow = ClassifyFlow(images, model, false, Counting::kAllContent);
    ASSERT_EQ(flow.opcodes[kBranch].flow, FlowClass::kBranch);
    EXPECT_EQ(flow.opcodes[kCondReturn].flow, FlowClass::kReturn);
    EXPECT_EQ(flow.opcodes[kPartial].flow, FlowClass::kNone);
    EXPECT_EQ(flow.opcodes[kRareReturn].flow, FlowClass::kReturn);
    EXPECT_EQ(flow.opcodes[kOneSource].flow, FlowClass::kNone);
    EXPECT_GE(flow.opcodes[kCompare].follows_branch, 1.0);
    EXPECT_EQ(flow.opcodes[kCompare].flow, FlowClass::kNone);
    EXPECT_EQ(flow.opcodes[kLoad].flow, FlowClass::kNone);
  }
}

// After "L C", a branch, a conditional return R and a branch S that the
// model reads one byte long (the branch also after L alone). S follows what
// the branches follow as R does; read at the branch's length its targets are
// starts, so it is no return but names that length for a refit.
TEST(FlowClasses, ABranchReadOneByteShortIsNoConditionalReturn) {
  constexpr uint8_t kLoad = kPlainFirst, kCompare = kPlainFirst + 1, kCondReturn = kPlainFirst + 2,
                    kShortBranch = kPlainFirst + 3;
  LengthModel model;
  for (int x = 0; x < 64; ++x) model.length[kPlainFirst + x] = 1;
  model.length[kBranch] = 2;
  std::mt19937 rng(7);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  BranchProgram program;
  while (program.bytes.size() < 24000) {
    const uint32_t kind = pick(100);
    if (kind < 18) {
      program.Put(kLoad);
      program.Put(kCompare);
      if (kind < 14)
        program.Branch(kind < 10 ? kBranch : kShortBranch);
      else
        program.Put(kCondReturn);
    } else if (kind < 24) {
      program.Put(kLoad);
      program.Branch(kBranch);
    } else {
      program.Put(static_cast<uint8_t>(kPlainFirst + 4 + pick(60)));
    }
  }
  program.Aim(pick);
  std::vector<Image> images = SweptImage(program.bytes, model);
  const FlowResult flow = ClassifyFlow(images, model, false, Counting::kAllContent);
  ASSERT_EQ(flow.opcodes[kBranch].flow, FlowClass::kBranch);
  EXPECT_EQ(flow.opcodes[kCondReturn].flow, FlowClass::kReturn);
  EXPECT_EQ(flow.opcodes[kShortBranch].flow, FlowClass::kNone);
  for (int x = 0; x < 256; ++x) EXPECT_EQ(flow.claimed_lengths[x], x == kShortBranch ? 2 : 0) << x;
}

// Two families of branches, each over a two-bit condition field, each
// branch after "L C", and a conditional return R beside the first family,
// after "L C" as well. The returns on R's other conditions (R's opcode with
// other bits in that field) are rare: Q is seen four times after C, and is
// a return too; P as often after plain instructions, and is none. Read
// three bytes long, Q is a return once it is one byte. B, in the second
// family's field, is a rare branch of that family, not R's sibling, however
// like one its predecessors are.
TEST(FlowClasses, TheReturnsOnTheOtherConditionsAreReturns) {
  constexpr uint8_t kLoad = kPlainFirst, kCompare = kPlainFirst + 1;
  constexpr uint8_t kFamilies[] = {0x60, 0x64, 0x68, 0x9D, 0xDD, 0xFD};
  constexpr uint8_t kCondReturn = 0xB1, kSibling = 0xB5, kUnlike = 0xB9, kOtherFamilys = 0xBD;
  for (uint8_t sibling_length : {1, 3}) {
    SCOPED_TRACE(int{sibling_length});
    LengthModel model;
    for (int x = 0; x < 64; ++x) model.length[kPlainFirst + x] = 1;
    for (uint8_t b : kFamilies) model.length[b] = 2;
    model.length[kCondReturn] = model.length[kUnlike] = model.length[kOtherFamilys] = 1;
    model.length[kSibling] = sibling_length;
    std::mt19937 rng(5);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    BranchProgram program;
    const auto put = [&](uint8_t op) { program.Put(op); };
    while (program.bytes.size() < 24000) {
      const uint32_t kind = pick(100);
      if (kind < 14) {
        put(kLoad);
        put(kCompare);
        program.Branch(kFamilies[pick(6)]);
      } else if (kind < 18) {
        put(kLoad);
        put(kCompare);
        put(kCondReturn);
      } else {
        put(static_cast<uint8_t>(kPlainFirst + 2 + pick(62)));
      }
    }
    for (int k = 0; k < 4; ++k) {
      for (uint8_t op : {kLoad, kCompare, kOtherFamilys}) put(op);
      for (uint8_t op : {kLoad, kCompare, kSibling}) put(op);
      program.bytes.resize(program.bytes.size() + sibling_length - 1, kPlainFirst);
      for (uint8_t op : {static_cast<uint8_t>(kPlainFirst + 2 + k), kUnlike}) put(op);
    }
    program.Aim(pick);
    std::vector<Image> images = SweptImage(program.bytes, model);
    for (uint8_t& f : images[0].flags) f |= kCode;
    const FlowResult flow = ClassifyFlow(images, model, false, Counting::kCodeMap);
    for (uint8_t b : kFamilies) ASSERT_EQ(flow.opcodes[b].flow, FlowClass::kBranch) << int{b};
    ASSERT_EQ(flow.opcodes[kCondReturn].flow, FlowClass::kReturn);
    EXPECT_EQ(flow.opcodes[kSibling].flow, sibling_length == 1 ? FlowClass::kReturn : FlowClass::kNone);
    EXPECT_EQ(flow.opcodes[kSibling].return_if_one_byte, sibling_length != 1);
    for (uint8_t other : {kUnlike, kOtherFamilys}) {
      EXPECT_EQ(flow.opcodes[other].flow, FlowClass::kNone) << int{other};
      EXPECT_FALSE(flow.opcodes[other].return_if_one_byte) << int{other};
    }
  }
}

}  // namespace
