#include "driver/pipeline_runner.h"
#include "support/opcode_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// The refresh the runner does before and inside phase 8.
TEST(PipelineRunner, RefreshOpcodeByByteLetsLaterRecordsWin) {
  auto context = CreateInductionContext();
  OpcodeInfo kept;
  context->opcode_by_byte[0x60] = &kept;
  auto add = [&](uint8_t byte, int32_t byte_count) {
    auto info = std::make_unique<OpcodeInfo>();
    info->opcode_bytes[0] = byte;
    info->opcode_byte_count = byte_count;
    OpcodeInfo* raw = info.get();
    context->opcodes[context->opcode_count++] = std::move(info);
    return raw;
  };
  add(0x20, 1);
  OpcodeInfo* second = add(0x20, 1);
  add(0x4C, 0);  // no opcode byte: not entered
  ++context->opcode_count;  // an empty slot is skipped
  OpcodeInfo* jmp = add(0x6C, 2);
  RefreshOpcodeByByte(*context);
  EXPECT_EQ(context->opcode_by_byte[0x20], second);
  EXPECT_EQ(context->opcode_by_byte[0x4C], nullptr);
  EXPECT_EQ(context->opcode_by_byte[0x6C], jmp);
  EXPECT_EQ(context->opcode_by_byte[0x60], &kept);
}

TEST(PipelineRunner, RunDirectoryGetsSuffixWhenTaken) {
  const fs::path out = fs::temp_directory_path() / ("ostrix_rundir_" + std::to_string(getpid())) / "a" / "b";
  const std::string base = out.string() + "/output_20260101_120000";
  EXPECT_EQ(CreateRunDirectory(out.string(), "20260101_120000"), base);
  EXPECT_EQ(CreateRunDirectory(out.string(), "20260101_120000"), base + "_2");
  EXPECT_EQ(CreateRunDirectory(out.string(), "20260101_120000"), base + "_3");
  EXPECT_TRUE(fs::is_directory(base + "_3"));

  // A file where a directory must go: an error line, no directory.
  const fs::path blocker = out / "file";
  std::ofstream(blocker) << "x";
  testing::internal::CaptureStderr();
  EXPECT_EQ(CreateRunDirectory(blocker.string(), "20260101_120000"), "");
  EXPECT_EQ(CreateRunDirectory((blocker / "sub").string(), "20260101_120000"), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] Cannot create output directory \"" + blocker.string() + "\": "), std::string::npos);
  EXPECT_NE(err.find("[ERROR] Cannot create output directory \"" + (blocker / "sub").string() + "\": "),
            std::string::npos);
  fs::remove_all(out.parent_path().parent_path());
}
