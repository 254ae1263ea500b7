// The evidence-mode listing: its lines carry exactly the sample's bytes, in
// address order, and its labels and comments say what the model decided.

#include "output/evidence_listing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "evidence_fixture.h"
#include "listing_reader.h"
#include "../support/scratch_dir.h"

namespace {

// The line of the listing that starts with prefix, or "".
std::string LineStartingWith(const std::string& listing, const std::string& prefix) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

TEST(EvidenceListing, LinesConcatenateToThePayloadInAddressOrder) {
  struct Case {
    bool banked;
    uint32_t header;  // bytes of the first bank before the payload
  };
  for (const Case& k : {Case{false, 0}, Case{true, 0}, Case{true, 8}}) {
    const bool banked = k.banked;
    SCOPED_TRACE(std::string(banked ? "banked" : "flat") + ", header " + std::to_string(k.header));
    const auto c = evidence_fixture::Make(banked, k.header);
    const std::string listing = EvidenceListingText(*c, 0);
    const std::vector<ListedByte> listed = ListedBytes(listing);
    const RomSample& rom = *c->samples[0];
    ASSERT_EQ(listed.size(), rom.payload_size) << listing;
    const size_t second_bank = 0x20 - k.header;
    for (size_t i = 0; i < listed.size(); ++i) {
      const uint32_t expected = banked && i >= second_bank ? 0xC000 + static_cast<uint32_t>(i - second_bank)
                                                           : 0x8000 + static_cast<uint32_t>(i);
      ASSERT_EQ(listed[i].address, expected) << "byte " << i << "\n" << listing;
      ASSERT_EQ(listed[i].value, rom.payload()[i]) << "byte " << i << "\n" << listing;
    }
    if (banked) {
      EXPECT_NE(listing.find(".org $C000"), std::string::npos);
      EXPECT_NE(listing.find("sub_800A_b0:"), std::string::npos);
    }
  }
}

TEST(EvidenceListing, LabelsTargetsAndCommentsTheEvidenceClass) {
  const auto c = evidence_fixture::Make();
  ListingCounts counts;
  const std::string listing = EvidenceListingText(*c, 0, &counts);
  // Each label stands right before the instruction at its address.
  for (const char* label : {"sub_800A:\n    800A", "loc_8002:\n    8002", "loc_800E:\n    800E"})
    EXPECT_NE(listing.find(label), std::string::npos) << label << "\n" << listing;
  EXPECT_EQ(counts.subroutines, 1);
  EXPECT_EQ(counts.locations, 2);

  struct Row {
    const char* start;
    const char* text;
    const char* comment;
  } rows[] = {
      {"    8000  A9 05", "op_A9   #$05", "; guessed"},
      {"    8002  20 0A 80", "call    sub_800A", "; confident"},
      {"    8005  D0 FB", "jcc     loc_8002", "; probable"},
      {"    8007  4C 0E 80", "jmp     loc_800E", "; confident"},
      {"    800C", ".byte   $01,$02", "; data"},
      {"    800F", ".text   \"HELLO WORLD\"", "; text"},
      {"    801A", ".byte   $22,$5C,$00", "; data"},
      {"    801D  EA", "op_EA", "; probable"},  // only the linear sweep reaches it
  };
  for (const Row& row : rows) {
    const std::string line = LineStartingWith(listing, row.start);
    SCOPED_TRACE(row.start);
    EXPECT_NE(line.find(row.text), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.rfind(';')), row.comment) << line;
  }
  EXPECT_EQ(counts.instructions, 10);
  EXPECT_EQ(counts.swept_bytes, 3);
  EXPECT_EQ(counts.data_bytes, 16);

  // A line end in the file name stays inside the comment that names it.
  std::strcpy(c->samples[0]->path, "/roms/a\n.org $0\r\tb.bin");
  const std::string named = EvidenceListingText(*c, 0, nullptr);
  EXPECT_NE(named.find("; Sample 0: a .org $0  b.bin (32 bytes)\n"), std::string::npos) << named;
}

// A data gap right after code is decoded when it runs cleanly, in at least
// three instructions of opcodes not merely guessed, to a return, a jump or
// known code; otherwise it stays data.
TEST(EvidenceListing, GapAfterCodeIsDecodedOnlyWhenItRunsCleanly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;  // a return at 0, the gap, known code where the last region says
    std::vector<CodeRegion> code;
    bool decoded;
  } cases[] = {
      {"ends in a return", {0x60, 0xEA, 0xEA, 0x60}, {{0, 1}}, true},
      {"ends in a jump", {0x60, 0xEA, 0xEA, 0x4C, 0x00, 0x80}, {{0, 1}}, true},
      {"runs into known code", {0x60, 0xEA, 0xEA, 0xEA, 0x60}, {{0, 1}, {4, 5}}, true},
      {"too short", {0x60, 0xEA, 0x60}, {{0, 1}}, false},
      {"hits a byte outside the set", {0x60, 0xEA, 0x01, 0xEA, 0x60}, {{0, 1}}, false},
      {"holds a guessed opcode", {0x60, 0xA9, 0x05, 0xEA, 0x60}, {{0, 1}}, false},
      {"runs off the end", {0x60, 0xEA, 0xEA, 0xEA}, {{0, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = evidence_fixture::MakeWith(c.payload, c.code);
    const std::string listing = EvidenceListingText(*context, 0);
    const std::string line = LineStartingWith(listing, "    8001");
    EXPECT_EQ(line.find(".byte") == std::string::npos, c.decoded) << listing;
  }
}

TEST(EvidenceListing, ListingAllWritesOneFilePerSample) {
  auto c = evidence_fixture::Make();
  c->list_every_sample = true;
  const std::filesystem::path dir = ScratchDir("evidence_listing");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(GenerateEvidenceAssembly(*c, dir.string()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::filesystem::exists(dir / "output.asm"));
  EXPECT_TRUE(std::filesystem::exists(dir / "listings" / "000_first_game.bin.asm"));
}

}  // namespace
