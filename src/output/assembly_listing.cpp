/*
 * Turns the induction results into a readable assembly report, output.asm. GenerateAssembly writes
 * the summary tables first, then the code/data regions and a listing of sample 0, and returns true
 * once the file closes successfully. For the listing, WriteListing gathers start offsets and runs
 * TraceListing from each one, all sharing one visited map, so an instruction reached twice is
 * printed once. The data runs come last because they are read from the marks the traces leave
 * behind.
 */
#include "output/assembly_listing.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "output/output_file.h"

namespace {

// Limit for one trace, not for the whole listing: a longer routine is cut here and continues only
// if another entry lands further on.
constexpr int kMaxTraceInstructions = 128;
// Counts the sample's own entry point too, so at most 509 function starts are added.
constexpr size_t kMaxEntries = 510;

// Writes the runs of equal block kinds of sample 0 as code/data regions.
void WriteRegions(const InductionContext& c, std::FILE* out) {
  if (c.sample_count < 1 || c.samples.empty() || !c.samples[0]) return;
  const RomSample& s = *c.samples[0];
  // Takes the smaller of the declared count and the real map size, so the indexing below stays
  // inside the map.
  const int64_t blocks = std::min<int64_t>(s.block_count, static_cast<int64_t>(s.block_map.size()));
  if (blocks <= 0) return;
  const int64_t payload = static_cast<int64_t>(s.payload_size);
  // Equal share of the payload per block, e.g. 1024 bytes in 4 blocks gives 256. The minimum of 1
  // keeps offsets advancing when there are more blocks than bytes.
  const int64_t block_size = std::max<int64_t>(payload / blocks, 1);
  // end_block is exclusive, and so is the printed end address: with 256-byte blocks, a map of
  // 1,1,0,0 prints 0x0000-0x0200 as CODE and 0x0200-0x0400 as DATA.
  auto write_run = [&](int64_t first_block, int64_t end_block, int kind) {
    const int64_t end = std::min(end_block * block_size, payload);
    std::fprintf(out, ";   [0x%04llX-0x%04llX] %s\n", static_cast<unsigned long long>(first_block * block_size),
                 static_cast<unsigned long long>(end), kind == 1 ? "CODE" : "DATA");
  };
  int64_t run_start = 0;
  // Every nonzero map value counts as code, so neighbouring blocks with different nonzero values
  // merge into one run.
  int prev_kind = s.block_map[0] != 0 ? 1 : 0;
  for (int64_t b = 1; b < blocks; ++b) {
    const int kind = s.block_map[b] != 0 ? 1 : 0;
    if (kind != prev_kind) {
      write_run(run_start, b, prev_kind);
      run_start = b;
      prev_kind = kind;
    }
  }
  // The loop writes a run only when the kind changes, so the last one is still open here.
  write_run(run_start, blocks, prev_kind);
}

// Traces sample 0 from its entry point and the function starts, then lists
// the bytes no trace reached as data runs. False when the visited map cannot
// be allocated.
bool WriteListing(const InductionContext& c, std::FILE* out) {
  if (c.sample_count < 1 || c.samples.empty() || !c.samples[0]) return true;
  const RomSample& s = *c.samples[0];
  const int64_t size = static_cast<int64_t>(s.payload_size);
  if (size == 0) return true;

  std::vector<uint8_t> visited;
  try {
    visited.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }

  std::vector<int64_t> entries;
  // Something is always pushed, falling back to offset 0, so index 0 is the sample's main entry;
  // the loop below relies on this to omit its heading.
  entries.push_back(s.entry_count >= 1 && s.entry_points[0] >= 1 ? s.entry_points[0] : 0);
  const int functions = std::min(c.function_count, kMaxFunctions);
  for (int i = 0; i < functions; ++i) {
    const int64_t start = c.func_start[i];
    // Drops zero and negative starts as well as duplicates. The linear search stays cheap because
    // the list is capped.
    if (start >= 1 && entries.size() < kMaxEntries &&
        std::find(entries.begin(), entries.end(), start) == entries.end()) {
      entries.push_back(start);
    }
  }

  const uint8_t* payload = s.payload();
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t entry = entries[i];
    // Function starts may lie beyond this sample's payload, and an earlier trace may already have
    // listed the entry; both are skipped before a heading is printed.
    if (entry < 0 || entry >= size || visited[entry]) continue;
    if (i > 0) std::fprintf(out, "; --- entry 0x%04llX ---\n", static_cast<unsigned long long>(entry));
    TraceListing(c, payload, size, entry, size, visited.data(), out);
  }

  // Unlike the regions, the printed end is inclusive: start 0x10 with length 4 gives
  // 0x0010-0x0013.
  auto write_data_run = [&](int64_t start, int64_t length) {
    std::fprintf(out, "0x%04llX:  %lld DATA bytes (0x%04llX-0x%04llX)\n", static_cast<unsigned long long>(start),
                 static_cast<long long>(length), static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(start + length - 1));
  };
  // -1 means no run is open. Marks of 1,0,0,1,0 give a run at 1 of length 2, then one at 4 of
  // length 1, which is written after the loop.
  int64_t run_start = -1;
  for (int64_t p = 0; p < size; ++p) {
    if (!visited[p]) {
      if (run_start < 0) run_start = p;
    } else if (run_start >= 0) {
      write_data_run(run_start, p - run_start);
      run_start = -1;
    }
  }
  if (run_start >= 0) write_data_run(run_start, size - run_start);
  return true;
}

}  // namespace

// Decodes straight ahead from start without following branch targets. The caller supplies visited
// with at least size entries and keeps it between calls.
void TraceListing(const InductionContext& context, const uint8_t* payload, int64_t size,
                  int64_t start, int64_t limit, uint8_t* visited, std::FILE* out) {
  if (start < 0) return;
  int64_t pc = start;
  // pc can only fall below the start through a negative instruction length;
  // the listing then stops rather than reading before the payload.
  for (int lines = 0; lines < kMaxTraceInstructions && pc >= 0 && pc < limit && pc < size && !visited[pc];
       ++lines) {
    const uint8_t b = payload[pc];
    const OpcodeInfo* op = context.opcodes.ForByte(b);
    // An unknown byte, or an instruction running past the payload (length 2 at offset 9 of 10),
    // becomes a single DB line. The trace ends because the next instruction boundary is unknown.
    if (op == nullptr || pc + op->length > size) {
      visited[pc] = 1;
      std::fprintf(out, "0x%04llX:  %02X            DB         0x%02X\n", static_cast<unsigned long long>(pc), b, b);
      return;
    }
    // Marks the first byte only, which is enough to stop a loop or a later entry from listing this
    // instruction again.
    visited[pc] = 1;
    std::fprintf(out, "0x%04llX:  ", static_cast<unsigned long long>(pc));
    for (int64_t k = 0; k < op->length; ++k) std::fprintf(out, "%02X ", payload[pc + k]);
    for (int64_t k = op->length; k < 4; ++k) std::fputs("   ", out);
    std::fprintf(out, "  %-12s", FieldText(op->mnemonic).c_str());

    // Numeric operands come from the bytes right after the opcode byte. A
    // byte past the payload reads as 0; a 16-bit value whose high byte lies
    // past it is shown as "??".
    const unsigned lo = pc + 1 < size ? payload[pc + 1] : 0;
    const bool has_hi = pc + 2 < size;
    // Little-endian: operand bytes 34 12 read as 0x1234.
    const unsigned word = has_hi ? lo | (static_cast<unsigned>(payload[pc + 2]) << 8) : 0;
    const int operands = OperandCount(*op);
    for (int k = 0; k < operands; ++k) {
      const OperandField& f = op->operands[k];
      if (k > 0) std::fputc(',', out);
      if (f.type == kOperandImmediate || f.type == kOperandAddress) {
        const bool imm = f.type == kOperandImmediate;
        if (f.bit_width == 8) {
          std::fprintf(out, imm ? " #0x%02X" : " [$%02X]", lo);
        } else if (f.bit_width == 16) {
          if (has_hi) {
            std::fprintf(out, imm ? " 0x%04X" : " $%04X", word);
          } else {
            std::fputs(imm ? " 0x??" : " $??", out);
          }
        }
      } else {
        // Register and relative operands are shown by field name, so a displacement appears as
        // "rel8" rather than as a computed target.
        std::fprintf(out, " %s", FieldText(f.name).c_str());
      }
    }
    std::fprintf(out, "  ; %.0f%%\n", op->confidence * 100);
    // Execution does not continue past a return or jump, so the bytes after it are listed as code
    // only if another entry reaches them.
    if (op->category == kCatReturn || op->category == kCatJump) return;
    // A length of 0 leaves pc on the byte just marked, so the loop condition ends the trace
    // instead of spinning.
    pc += op->length;
  }
}

bool GenerateAssembly(const InductionContext& c, const std::string& run_dir) {
  if (run_dir.empty()) return false;
  OutputFile file(run_dir, "output.asm", 512);
  if (!file.is_open()) return file.Close();
  std::FILE* out = file.stream();

  std::fputs("; ========================================\n", out);
  std::fputs("; Ostrix ISA Induction Engine - Assembly Output\n", out);
  std::fprintf(out, "; Encoding: %s-length, %d~%d bytes\n", c.is_fixed_length ? "Fixed" : "Variable", c.min_instr_len,
               c.max_instr_len);
  std::fprintf(out, "; Opcodes: %d, Registers: %dx%d-bit\n", c.opcodes.size(), c.reg_count, c.reg_width);
  std::fprintf(out, "; Confidence: %.1f%%\n", c.overall_confidence * 100);
  std::fputs("; ========================================\n\n", out);

  std::fputs("; ---- Register File ----\n", out);
  // The count is clamped to the name table's capacity, here and in the two lists below.
  for (int i = 0; i < std::min(c.reg_count, kMaxRegisters); ++i) {
    std::fprintf(out, ";   %s (%d-bit)\n", FieldText(c.reg_names[i].name).c_str(), c.reg_width);
  }
  for (int i = 0; i < std::min(c.special_reg_count, kMaxSpecialRegisters); ++i) {
    std::fprintf(out, ";   %s (Special)\n", FieldText(c.special_reg_names[i]).c_str());
  }
  std::fputs("\n", out);

  std::fputs("; ---- Addressing Modes ----\n", out);
  for (int i = 0; i < std::min(c.addr_mode_count, kMaxAddrModes); ++i) {
    std::fprintf(out, ";   %s : %s\n", FieldText(c.addr_mode_names[i]).c_str(),
                 FieldText(c.addr_mode_syntax[i]).c_str());
  }
  std::fputs("\n", out);

  std::fputs("; ---- Instruction Table ----\n", out);
  const char* row = "; %-8s %-16s %-6s %-6s %-20s %-12s %-6s\n";
  std::fprintf(out, row, "Opcode", "Mnemonic", "Len", "Ops", "Operands", "Category", "Conf");
  std::fprintf(out, row, "------", "--------", "---", "---", "---------", "--------", "----");
  const size_t slots = c.opcodes.size();
  for (size_t i = 0; i < slots; ++i) {
    const OpcodeInfo* op = &c.opcodes[i];
    std::fprintf(out, "; 0x%02X    %-16s %-6d %-6d %-20s %-12s %.0f%%\n", op->opcode_bytes[0],
                 FieldText(op->mnemonic).c_str(), op->length, op->operand_count, JoinOperandNames(*op, 63).c_str(),
                 SpellingOf(op->category).short_name, op->confidence * 100);
  }

  std::fputs("\n; ---- Code/Data Regions from Multi-Scale Analysis ----\n", out);
  WriteRegions(c, out);

  std::fputs("\n", out);
  std::fputs("; ---- Recursive Descent Disassembly (Sample 0) ----\n", out);
  // The text already written stays in the stream; Fail has to come before Close, whose result
  // decides what this function returns.
  if (!WriteListing(c, out)) file.Fail("out of memory for the listing");
  if (!file.Close()) return false;
  std::printf("  Assembly: %s\n", file.path().c_str());
  return true;
}
