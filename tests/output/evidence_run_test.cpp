// The evidence mode end to end on the demo corpus: every listing reassembles
// to its sample's payload, and a run scored against the model file of an
// earlier run scores 1.0 everywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "context/sample_loader.h"
#include "listing_reader.h"
#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs ostrix in the evidence mode on the demo corpus; the run directory.
fs::path RunEvidence(const fs::path& out, const std::string& extra) {
  // Starting from an empty directory matters because the function returns the first entry it finds
  // there. A run left from before could be returned instead of the new one.
  fs::remove_all(out);
  fs::create_directories(out);
  // The log is placed beside the output directory, not in it, so that the loop below cannot take
  // it for the run directory.
  const std::string command = std::string(OSTRIX_BINARY) + " -i " + OSTRIX_SOURCE_DIR +
                              "/demo/roms -o '" + out.string() + "' --induction evidence " + extra + " >'" +
                              out.string() + ".log' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto& entry : fs::directory_iterator(out)) return entry.path();
  // Reached when the program made no directory; callers check for the empty path before going on.
  return {};
}

TEST(EvidenceRun, ListingsReassembleAndTheModelScoresItself) {
  const fs::path base = ScratchDir("evidence_run");
  const fs::path run = RunEvidence(base / "first", "--listing all");
  ASSERT_FALSE(run.empty());

  auto context = CreateInductionContext();
  // The payloads are loaded straight from the demo files, so the listings are compared with the
  // input and not with something the run wrote.
  ASSERT_TRUE(LoadSamples(std::string(OSTRIX_SOURCE_DIR) + "/demo/roms", context.get()));
  std::vector<fs::path> listings;
  for (const auto& entry : fs::directory_iterator(run / "listings")) listings.push_back(entry.path());
  // Directory iteration has no fixed order. Sorting by name lets listing i be paired with sample i
  // below, which relies on the sample number at the front of the file names.
  std::sort(listings.begin(), listings.end());
  ASSERT_EQ(listings.size(), context->samples.size());
  EXPECT_EQ(ReadFile(run / "output.asm"), ReadFile(listings[0]));
  for (size_t i = 0; i < listings.size(); ++i) {
    SCOPED_TRACE(listings[i].string());
    const RomSample& rom = *context->samples[i];
    const std::vector<ListedByte> listed = ListedBytes(ReadFile(listings[i]));
    // Has to hold before the loop, which indexes the payload by the listing's length.
    ASSERT_EQ(listed.size(), rom.payload_size);
    for (size_t k = 0; k < listed.size(); ++k) {
      ASSERT_EQ(listed[k].value, rom.payload()[k]) << "byte " << k;
      // Addresses must rise by one from byte to byte; the start address itself is left open.
      if (k > 0) {
        ASSERT_EQ(listed[k].address, listed[k - 1].address + 1) << "byte " << k;
      }
    }
  }

  // The second run gets a directory of its own, because RunEvidence deletes its output directory
  // first and the model file of the first run is still needed as input.
  const fs::path scored = RunEvidence(base / "scored", "--truth '" + (run / "isa_model.json").string() + "'");
  ASSERT_FALSE(scored.empty());
  const auto report = nlohmann::json::parse(ReadFile(scored / "analysis_report.json"));
  const auto& evaluation = report.at("evaluation");
  // Rules out a perfect score that comes from having nothing to compare.
  EXPECT_GT(evaluation.at("opcode_set").at("true_positives"), 0);
  EXPECT_EQ(evaluation.at("opcode_set").at("f1"), 1.0);
  EXPECT_EQ(evaluation.at("length_accuracy"), 1.0);
  EXPECT_EQ(evaluation.at("flow_mean_f1"), 1.0);
}

}  // namespace
