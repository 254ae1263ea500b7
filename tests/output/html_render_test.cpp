// Renders report.html in headless Chromium and keeps the screenshot as a test
// artefact under the build directory. Skipped when Chromium is not installed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/opcode_builder.h"
#include "output/html_report.h"

namespace {

namespace fs = std::filesystem;

std::string FindChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return name;
  }
  return "";
}

TEST(HtmlRender, ReportRendersInHeadlessChromium) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

  auto c = CreateInductionContext();
  c->min_instr_len = 1;
  c->max_instr_len = 3;
  c->reg_count = 3;
  c->reg_width = 8;
  for (int i = 0; i < 3; ++i) SetText(c->reg_names[i].name, "R%d", i);
  c->special_reg_count = 2;
  SetText(c->special_reg_names[0], "PC");
  SetText(c->special_reg_names[1], "SP");
  c->addr_mode_count = 2;
  SetText(c->addr_mode_names[0], "Immediate");
  SetText(c->addr_mode_syntax[0], "#imm8");
  SetText(c->addr_mode_names[1], "Absolute");
  SetText(c->addr_mode_syntax[1], "$addr16");
  c->overall_confidence = 0.72;
  c->sample_count = 4;
  c->flow_continuity = 0.64;
  c->rule_consistency = 0.41;
  c->total_instructions_traced = 12345;
  c->total_breaks = 17;
  c->max_trace_depth = 96;
  for (int i = 0; i < 12; ++i) {
    OpcodeInfo op = MakeOpcode(static_cast<uint8_t>(0x10 * i + 1), 1 + i % 3, i,
                               {.confidence = 0.1 * i, .occurrences = 100 * i});
    SetText(op.mnemonic, "OP%d", i);
    if (op.length > 1) {
      op.operand_count = 1;
      SetText(op.operands[0].name, op.length == 2 ? "imm8" : "addr16");
    }
    AddOpcode(*c, op);
  }

  const fs::path dir = fs::path(OSTRIX_BINARY).parent_path() / "test_artifacts" / "html_render";
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(GenerateHtmlReport(*c, dir.string()));
  testing::internal::GetCapturedStdout();

  // The page must stand alone: nothing that could make the browser fetch.
  std::ifstream in(dir / "report.html", std::ios::binary);
  std::stringstream html;
  html << in.rdbuf();
  for (const char* reference : {"src=", "href=", "url(", "@import", "<script", "<link"}) {
    EXPECT_EQ(html.str().find(reference), std::string::npos) << reference;
  }

  // A profile of its own keeps parallel runs from sharing (and locking) the
  // user's browser profile; background networking stays off.
  const fs::path png = dir / "report.png";
  const fs::path profile = dir / "profile";
  const std::string command = chromium +
                              " --headless --no-sandbox --disable-gpu --disable-background-networking"
                              " --hide-scrollbars --window-size=1280,2400 --user-data-dir='" +
                              profile.string() + "' --screenshot='" +
                              png.string() + "' 'file://" + (dir / "report.html").string() + "' >'" +
                              (dir / "chromium.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 10000u);  // a blank page compresses to far less
}

}  // namespace
