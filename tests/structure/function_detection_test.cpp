/*
 * Checks how DetectFunctions picks function starts from calls, jumps and entry shapes, where it
 * ends them, and which one it names main. A test writes calls and return bytes into a payload,
 * adds it as a sample, runs the detection with its output captured, and then reads the function
 * table in the context. The bytes must be in place before DetectionFixture::Run, which adds the
 * sample and detects in one step.
 */
#include "structure/function_detection.h"

#include "../controlflow/flow_fixture.h"

namespace {

// 1024 bytes of one-byte opcodes 0x00, calls E0 lo hi from offset 0x10, and a
// reset vector 0xFFFF (outside the payload) unless given.
struct DetectionFixture : FlowFixture {
  std::vector<uint8_t> payload = std::vector<uint8_t>(1024, 0x00);
  // Moves on by 3 with each call written, so a second group from Calls follows the first instead
  // of overwriting it. From 0x10 there is room for 80 calls before the first target at 0x100.
  size_t next_call = 0x10;

  DetectionFixture() {
    Add(0x00, 1, kCatControl);
    Add(0xC0, 1, kCatReturn);
    Add(0xE0, 3, kCatCall, {}, {{kOperandAddress, 16}});
    // The reset vector is read from the fourth and third last bytes, low byte first.
    Put(payload, payload.size() - 4, {0xFF, 0xFF});
  }
  void Calls(int count, int target) {
    for (int k = 0; k < count; ++k, next_call += 3)
      Put(payload, next_call, {0xE0, static_cast<uint8_t>(target & 0xFF), static_cast<uint8_t>(target >> 8)});
  }
  std::string Run() {
    AddSample(payload);
    return Captured([&] { DetectFunctions(*context); });
  }
};

TEST(FunctionDetectionTests, FiveCallsReachTheThreshold) {
  // Five calls to one address make it a function start; four leave the table empty, print nothing
  // and set main_func_addr to -1.
  for (int calls : {5, 4}) {
    DetectionFixture f;
    f.Calls(calls, 0x100);
    f.payload[0x100 + 30] = 0xC0;
    const std::string out = f.Run();
    if (calls == 5) {
      EXPECT_EQ(out, "  Detected 1 functions (main at 0x0100) via multi-strategy\n");
      EXPECT_EQ(f.context->func_start[0], 0x100u);
      // The end is exclusive: the return at offset 30 belongs to the function, which therefore
      // ends at 31.
      EXPECT_EQ(f.context->func_end[0], 0x100u + 31);
      EXPECT_STREQ(f.context->func_name[0], "main");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(f.context->function_count, 0);
      EXPECT_EQ(f.context->main_func_addr, -1);
    }
  }
}

TEST(FunctionDetectionTests, JumpTargetsAndEntryShapesAlsoCount) {
  struct Case {
    int jumps;
    int samples;  // each with a stack operation at 0x100
    int32_t functions;
  };
  // Each pair sits on both sides of a limit. Ten jumps do what five calls do in the test above, so
  // a jump weighs less than a call; an entry shape weighs less still and needs 17 samples.
  for (const Case c : {Case{10, 1, 1}, Case{9, 1, 0}, Case{0, 17, 1}, Case{0, 16, 0}}) {
    FlowFixture f;
    f.Add(0x00, 1, kCatControl);
    f.Add(0x08, 1, kCatStack);
    f.Add(0xD0, 3, kCatJump, {0.5, 0}, {{kOperandAddress, 16}});
    std::vector<uint8_t> payload(1024, 0xAA);  // unknown filler stops every decode
    for (int k = 0; k < c.jumps; ++k) FlowFixture::Put(payload, 0x10 + 3 * k, {0xD0, 0x00, 0x01});
    payload[0x100] = 0x08;  // a jump target takes no entry-shape score
    // With the byte at 0x100 this makes 11 decodable bytes, enough for the function to be kept. A
    // function of 4 bytes would be dropped.
    for (int k = 1; k <= 10; ++k) payload[0x100 + k] = 0x00;
    for (int k = 0; k < c.samples; ++k) f.AddSample(payload);
    Captured([&] { DetectFunctions(*f.context); });
    EXPECT_EQ(f.context->function_count, c.functions) << c.jumps << " " << c.samples;
    if (c.functions == 1) {
      EXPECT_EQ(f.context->func_start[0], 0x100u);
      EXPECT_STREQ(f.context->func_name[0], "main");  // from the evidence score
    }
  }
}

TEST(FunctionDetectionTests, CandidatesTwoBytesApartMerge) {
  struct Case {
    int calls_low, calls_high;
    uint32_t start;
  };
  // Both addresses reach the threshold by themselves, so a single result proves the merge. The one
  // with more calls gives the start, and on a tie the lower address wins.
  for (const Case c : {Case{5, 6, 0x102}, Case{6, 5, 0x100}, Case{5, 5, 0x100}}) {
    DetectionFixture f;
    f.Calls(c.calls_low, 0x100);
    f.Calls(c.calls_high, 0x102);
    f.Run();
    ASSERT_EQ(f.context->function_count, 1);
    EXPECT_EQ(f.context->func_start[0], c.start);
  }
}

TEST(FunctionDetectionTests, ReturnEndsFunctionOnlyAfter24Bytes) {
  DetectionFixture f;
  f.Calls(5, 0x100);
  f.payload[0x100 + 10] = 0xC0;  // too near the start
  f.payload[0x100 + 24] = 0xC0;
  f.Run();
  ASSERT_EQ(f.context->function_count, 1);
  EXPECT_EQ(f.context->func_end[0], 0x100u + 25);
}

TEST(FunctionDetectionTests, ShortFunctionsDroppedAndFragmentsJoined) {
  DetectionFixture f;
  f.Calls(6, 0x100);             // 20 bytes, then an undecodable gap of 4
  f.Calls(5, 0x118);             // ends after its return 24 bytes in
  f.Calls(5, 0x200);             // 4 bytes: dropped
  // The first function stops here after 0x14 bytes, and the next begins at 0x118. The two are
  // joined into one range from 0x100 to 0x131.
  f.payload[0x114] = 0xFF;
  f.payload[0x118 + 24] = 0xC0;
  f.payload[0x204] = 0xFF;
  const std::string out = f.Run();
  EXPECT_EQ(out, "  Detected 1 functions (main at 0x0100) via multi-strategy\n");
  EXPECT_EQ(f.context->func_start[0], 0x100u);
  EXPECT_EQ(f.context->func_end[0], 0x118u + 25);
  EXPECT_STREQ(f.context->func_name[0], "main");
}

TEST(FunctionDetectionTests, MainFromResetVector) {
  DetectionFixture f;
  f.Calls(6, 0x100);
  f.Calls(5, 0x200);
  // On evidence alone 0x100 would be main with its six calls; a vector that points at a detected
  // function overrides that.
  FlowFixture::Put(f.payload, f.payload.size() - 4, {0x00, 0x02});  // reset vector 0x0200
  const std::string out = f.Run();
  EXPECT_EQ(out, "  Detected 2 functions (main at 0x0200) via multi-strategy\n");
  EXPECT_STREQ(f.context->func_name[0], "sub_0100");
  EXPECT_STREQ(f.context->func_name[1], "main");
}

TEST(FunctionDetectionTests, OnlyShortFunctions) {
  struct Case {
    uint8_t reset_low, reset_high;
    const char* line;
  };
  const Case cases[] = {
      {0xFF, 0xFF, "  Detected 0 functions (main at 0xFFFFFFFF) via multi-strategy\n"},
      {0x00, 0x03, "  Detected 0 functions (main at 0x0300) via multi-strategy\n"},
  };
  for (const Case& c : cases) {
    DetectionFixture f;
    f.Calls(5, 0x100);
    f.payload[0x104] = 0xFF;  // a function of 4 bytes
    FlowFixture::Put(f.payload, f.payload.size() - 4, {c.reset_low, c.reset_high});
    EXPECT_EQ(f.Run(), c.line);
    EXPECT_EQ(f.context->function_count, 0);
  }
}

}  // namespace
