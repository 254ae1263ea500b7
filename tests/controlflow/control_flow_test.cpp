#include "controlflow/control_flow.h"

#include "flow_fixture.h"

namespace {

// 30 two-byte instructions 0x10 d, 20 bytes apart, in a payload of zeros
// (0x00 is an opcode, so targets land on opcode bytes).
std::vector<uint8_t> BranchPayload(std::initializer_list<uint8_t> displacements) {
  std::vector<uint8_t> payload(1024, 0x00);
  std::vector<uint8_t> ds(displacements);
  for (size_t k = 0; k < 30; ++k) FlowFixture::Put(payload, 100 + 20 * k, {0x10, ds[k % ds.size()]});
  return payload;
}

TEST(ControlFlowTests, RelativeBranchNeedsDisplacementsInBothDirections) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> displacements;
    bool accepted;
  };
  const Case cases[] = {
      {"forward and backward", {0x04, 0xFA}, true},
      {"forward only", {0x04}, false},
      {"mostly zero", {0x00, 0x00, 0x04, 0xFA}, false},
  };
  for (const Case& c : cases) {
    FlowFixture f;
    f.Add(0x00, 1, kCatControl);
    f.Add(0x10, 2, kCatUnclassified, {0.5, 30}, {{kOperandRelative, 8}});
    f.AddSample(BranchPayload(c.displacements));
    EXPECT_EQ(IsRelativeBranch(*f.context, 0x10, 2), c.accepted) << c.name;
  }
}

// 20 three-byte instructions `op lo hi` whose targets 0x8000 + 100 + 2k land
// on zero bytes; a return byte 0x60 sits at 200 when asked.
FlowFixture AbsoluteFixture(bool with_return_record, bool with_return_byte) {
  FlowFixture f;
  f.Add(0x00, 1, kCatControl);
  if (with_return_record) f.Add(0x60, 1, kCatReturn);
  f.Add(0x20, 3, kCatUnclassified, {0.5, 100}, {{kOperandAddress, 16}});
  std::vector<uint8_t> payload(1024, 0x00);
  for (int k = 0; k < 20; ++k) {
    const int target = 0x8000 + 100 + 2 * k;
    FlowFixture::Put(payload, 500 + 4 * k, {0x20, static_cast<uint8_t>(target & 0xFF), static_cast<uint8_t>(target >> 8)});
  }
  if (with_return_byte) payload[200] = 0x60;
  f.AddSample(payload);
  return f;
}

TEST(ControlFlowTests, AbsoluteJumpFindsLoadBase) {
  FlowFixture f = AbsoluteFixture(false, false);
  EXPECT_TRUE(IsAbsoluteJump(*f.context, 0x20, 3));
  // Too few occurrences for a jump.
  FlowFixture few;
  few.Add(0x20, 3, kCatUnclassified);
  std::vector<uint8_t> payload(1024, 0x00);
  for (int k = 0; k < 10; ++k) FlowFixture::Put(payload, 500 + 4 * k, {0x20, 0x64, 0x80});
  few.AddSample(payload);
  EXPECT_FALSE(IsAbsoluteJump(*few.context, 0x20, 3));
}

TEST(ControlFlowTests, CallNeedsReturnsAfterTargets) {
  struct Case {
    bool return_record;
    bool return_byte;
    bool call;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    FlowFixture f = AbsoluteFixture(c.return_record, c.return_byte);
    EXPECT_EQ(IsCall(*f.context, 0x20, 3), c.call) << c.return_record << c.return_byte;
    EXPECT_FALSE(IsCall(*f.context, 0x20, 2));
  }
  // A call is classified as such, with its confidence raised by 0.5.
  FlowFixture f = AbsoluteFixture(true, true);
  ClassifyControlFlow(*f.context);
  const OpcodeInfo& call = *f.context->opcodes.ForByte(0x20);
  EXPECT_EQ(call.category, kCatCall);
  EXPECT_STREQ(call.mnemonic, "CALL");
  EXPECT_DOUBLE_EQ(call.confidence, 1.0);
}

// 20 three-byte instructions `0x20 lo hi` at 500 + 4k with targets 100 + 2k
// (or 101 + 2k for the odd ones, k >= even); fill is the payload byte, and
// opcode_targets of the targets hold the opcode byte 0x00; a return byte 0x60
// sits at 200.
FlowFixture TargetFixture(int even, int opcode_targets, uint8_t fill) {
  FlowFixture f;
  f.Add(0x00, 1, kCatControl);
  f.Add(0x60, 1, kCatReturn);
  f.Add(0x20, 3, kCatUnclassified, {0.5, 100}, {{kOperandAddress, 16}});
  std::vector<uint8_t> payload(1024, fill);
  for (int k = 0; k < 20; ++k) {
    const int target = 100 + 2 * k + (k < even ? 0 : 1);
    if (k < opcode_targets) payload[target] = 0x00;
    FlowFixture::Put(payload, 500 + 4 * k, {0x20, static_cast<uint8_t>(target & 0xFF), static_cast<uint8_t>(target >> 8)});
  }
  payload[200] = 0x60;
  f.AddSample(payload);
  return f;
}

// Jump shares are single precision (7/20 falls short of 0.35), call shares
// double precision (13/20 reaches 0.65).
TEST(ControlFlowTests, SharesAreComparedInTheirOwnPrecision) {
  struct Case {
    bool call;
    int even;
    int opcode_targets;
    uint8_t fill;
    bool accepted;
  };
  const Case cases[] = {
      {false, 20, 7, 0xFF, false},
      {false, 20, 8, 0xFF, true},
      {true, 13, 20, 0x00, true},
      {true, 12, 20, 0x00, false},
  };
  for (const Case& c : cases) {
    FlowFixture f = TargetFixture(c.even, c.opcode_targets, c.fill);
    const bool accepted = c.call ? IsCall(*f.context, 0x20, 3) : IsAbsoluteJump(*f.context, 0x20, 3);
    EXPECT_EQ(accepted, c.accepted) << c.call << " " << c.even << " " << c.opcode_targets;
  }
}

// Eleven or ten records: zero-operand records outside the pass-1 return band
// plus register-and-immediate fillers that become ALU.
TEST(ControlFlowTests, BestReturnFallbackNeedsMoreThanTenOpcodes) {
  for (int fillers : {9, 8}) {
    FlowFixture f;
    OpcodeInfo* rare = f.Add(0x01, 1, kCatControl, {0.5, 5});     // share 0.0005
    OpcodeInfo* common = f.Add(0x02, 1, kCatControl, {0.5, 1000});  // share 0.1
    for (int k = 0; k < fillers; ++k)
      f.Add(static_cast<uint8_t>(0x40 + 8 * k), 2, kCatUnclassified, {0.5, 10}, {{kOperandRegister, 4}, {kOperandImmediate, 4}});
    f.AddSample(std::vector<uint8_t>(10000, 0xFF));
    const std::string out = Captured([&] { ClassifyControlFlow(*f.context); });
    if (fillers == 9) {
      EXPECT_EQ(out, "  Control flow classification: JMP=0 Jcc=0 CALL=0 RET=1 ALU=9 LD=0 MEM=0\n");
      EXPECT_EQ(common->category, kCatReturn);
      EXPECT_DOUBLE_EQ(common->confidence, 0.65);
    } else {
      EXPECT_EQ(out, "  Control flow classification: JMP=0 Jcc=0 CALL=0 RET=0 ALU=8 LD=0 MEM=0\n");
      EXPECT_EQ(common->category, kCatControl);
    }
    EXPECT_EQ(rare->category, kCatControl);
  }
}

TEST(ControlFlowTests, PassOneClassesFromOperandsAndFrequency) {
  FlowFixture f;
  OpcodeInfo* ret = f.Add(0x01, 1, kCatControl, {0.5, 50});  // share 0.005 of W
  OpcodeInfo* nop = f.Add(0x02, 1, kCatUnclassified, {0.5, 500});
  OpcodeInfo* ld = f.Add(0x03, 2, kCatUnclassified, {0.5, 10}, {{kOperandImmediate, 8}});
  OpcodeInfo* mem = f.Add(0x04, 2, kCatUnclassified, {0.5, 10}, {{kOperandAddress, 8}});
  OpcodeInfo* unary = f.Add(0x05, 1, kCatUnclassified, {0.5, 10}, {{kOperandRegister, 4}});
  OpcodeInfo* rel = f.Add(0x06, 2, kCatUnclassified, {0.5, 10}, {{kOperandRelative, 8}});  // never seen
  f.AddSample(std::vector<uint8_t>(10000, 0xFF));
  const std::string out = Captured([&] { ClassifyControlFlow(*f.context); });
  EXPECT_EQ(out, "  Control flow classification: JMP=0 Jcc=0 CALL=0 RET=1 ALU=0 LD=2 MEM=2\n");
  EXPECT_STREQ(rel->mnemonic, "MEM");
  EXPECT_STREQ(ret->mnemonic, "RET");
  EXPECT_DOUBLE_EQ(ret->confidence, 0.75);
  EXPECT_STREQ(nop->mnemonic, "NOP");
  EXPECT_DOUBLE_EQ(nop->confidence, 0.6);
  EXPECT_STREQ(ld->mnemonic, "LD");
  EXPECT_STREQ(mem->mnemonic, "MEM");
  EXPECT_EQ(mem->category, kCatMemory);
  EXPECT_STREQ(unary->mnemonic, "UNARY");
}

TEST(ControlFlowTests, LoadWithTwoWayDisplacementBecomesBranch) {
  FlowFixture f;
  f.Add(0x00, 1, kCatControl);
  OpcodeInfo* load = f.Add(0x10, 2, kCatLoadStore, {0.5, 30}, {{kOperandImmediate, 8}});
  f.AddSample(BranchPayload({0x04, 0xFA}));
  const std::string out = Captured([&] { ClassifyControlFlow(*f.context); });
  EXPECT_EQ(load->category, kCatBranch);
  EXPECT_STREQ(load->mnemonic, "Jcc");
  EXPECT_DOUBLE_EQ(load->confidence, 0.5);
  EXPECT_NE(out.find("Jcc=1"), std::string::npos);
  EXPECT_NE(out.find("LD=-1"), std::string::npos);
}

}  // namespace
