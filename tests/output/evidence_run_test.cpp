// The evidence mode end to end: on the demo corpus every listing reassembles
// to its sample's payload, and a run scored against the model file of an
// earlier run scores 1.0 everywhere; on generated banked images with prefix
// bytes the generated viewer decodes every instruction the listings list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../evidence/isa_generator.h"
#include "../support/scratch_dir.h"
#include "context/sample_loader.h"
#include "listing_reader.h"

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

// An instruction as the listing or the viewer places it.
struct Placed {
  uint32_t offset, length, address;
  auto operator<=>(const Placed&) const = default;
};

// Instructions of a listing, in order: the listing's lines stand for the
// payload's bytes in order (see ListedBytes), so each line's offset is the
// count of bytes before it. Addresses alone would not tell them apart: banks
// mapped at one window repeat them.
std::vector<Placed> ListedInstructions(const std::string& listing) {
  std::vector<Placed> out;
  uint32_t offset = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<ListedByte> bytes = ListedBytes(line);
    const bool data = line.find(".byte   ") != std::string::npos || line.find(".text   \"") != std::string::npos;
    if (!bytes.empty() && !data) out.push_back({offset, static_cast<uint32_t>(bytes.size()), bytes.front().address});
    offset += static_cast<uint32_t>(bytes.size());
  }
  return out;
}

// The generated viewer's decoding of a file as it opens it.
std::set<Placed> ViewerInstructions(const fs::path& program, const fs::path& rom) {
  const std::string command =
      "python3 -c 'import runpy, sys; ns = runpy.run_path(sys.argv[1]); data = open(sys.argv[2], \"rb\").read(); "
      "base = ns[\"default_base_address\"](sys.argv[2], len(data)); "
      "place = ns[\"placement_for\"](sys.argv[2], len(data), base); "
      "off = 0\nfor i in ns[\"iter_instructions\"](data, place):\n"
      "    if i.category != \"DATA\": print(off, i.length, i.address)\n"
      "    off += i.length' '" +
      program.string() + "' '" + rom.string() + "'";
  std::set<Placed> out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    unsigned offset = 0, length = 0, address = 0;
    while (std::fscanf(pipe, "%u %u %u", &offset, &length, &address) == 3) out.insert({offset, length, address});
    pclose(pipe);
  }
  return out;
}

TEST(EvidenceRun, TheViewerDecodesAsTheListingsDo) {
  // Three images of four 16 KiB banks, each bank a generated program at its
  // own load address, in an instruction set with two prefix bytes.
  constexpr size_t kBanks = 4;
  constexpr uint32_t kBankSize = 16 * 1024;
  gen::Options options;
  options.images = 3 * static_cast<int32_t>(kBanks);
  options.image_size = kBankSize;
  options.prefixes = 2;
  options.prefix_share = 0.06;
  const gen::Corpus programs = gen::RandomCorpus(2, options);
  const fs::path base = ScratchDir("evidence_viewer");
  fs::remove_all(base);
  fs::create_directories(base / "roms");
  for (size_t first = 0; first < programs.images.size(); first += kBanks) {
    std::vector<uint8_t> image;
    for (size_t b = first; b < first + kBanks; ++b) {
      image.insert(image.end(), programs.images[b].begin(), programs.images[b].end());
      image.resize(image.size() + kBankSize - programs.images[b].size(), 0xFF);
    }
    std::ofstream(base / "roms" / ("banked" + std::to_string(first / kBanks) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const std::string command = std::string(OSTRIX_BINARY) + " -i '" + (base / "roms").string() + "' -o '" +
                              (base / "out").string() + "' --induction evidence --listing all >'" +
                              (base / "out.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::path run;
  for (const auto& entry : fs::directory_iterator(base / "out")) run = entry.path();
  ASSERT_FALSE(run.empty());
  const auto report = nlohmann::json::parse(ReadFile(run / "analysis_report.json"));
  ASSERT_EQ(report.at("induction").at("samples").size(), 3u);
  for (const auto& sample : report.at("induction").at("samples")) {
    const std::string file = sample.at("file");
    SCOPED_TRACE(file);
    EXPECT_TRUE(sample.at("banked").get<bool>());
    fs::path listing;
    for (const auto& entry : fs::directory_iterator(run / "listings"))
      if (entry.path().filename().string().find(file) != std::string::npos) listing = entry.path();
    ASSERT_FALSE(listing.empty());
    const auto listed = ListedInstructions(ReadFile(listing));
    const auto viewed = ViewerInstructions(run / "disasm_engine.py", base / "roms" / file);
    ASSERT_FALSE(viewed.empty());
    // The viewer sweeps the whole file, the listing its code map: at the
    // start of each stretch of listed code the viewer may come from data out
    // of step, but once in step with the listing it must stay so.
    size_t in_step = 0, lost = 0;
    bool synced = false;
    for (size_t k = 0; k < listed.size(); ++k) {
      if (k > 0 && listed[k].offset != listed[k - 1].offset + listed[k - 1].length) synced = false;  // data between
      if (viewed.count(listed[k])) {
        synced = true;
        ++in_step;
      } else if (synced) {
        ++lost;
        ADD_FAILURE() << "the viewer lost step at offset " << listed[k].offset;
        synced = false;
      }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_GE(static_cast<double>(in_step), 0.9 * static_cast<double>(listed.size()));
  }
}

}  // namespace
