// libFuzzer target: bytes as the text of a truth table. Parsing either fails
// with a reason or gives a table that scoring can use; neither may crash,
// throw or read outside the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/opcode_table.h"
#include "evidence/truth_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TruthTable table;
  std::string error;
  if (!ParseTruthTable(text, table, error)) {
    if (error.empty()) {
      std::fprintf(stderr, "truth_table_fuzz: violated: a rejected table names its reason\n");
      std::abort();
    }
    return 0;
  }
  // Score a small table against it, so every accepted field is read.
  OpcodeTable opcodes;
  OpcodeInfo info;
  info.opcode_byte_count = 1;
  for (int b = 0; b < 256; b += 17) {
    info.opcode_bytes[0] = static_cast<uint8_t>(b);
    info.length = 1 + b % 4;
    info.category = b % 11;
    opcodes.Add(info);
  }
  const Scorecard card = ScoreOpcodeTable(opcodes, table);
  (void)FormatScorecard(card);
  return 0;
}
