// Times each pass of the control-flow phase, in the runner's order, on a
// synthetic corpus (default) or on the files of a directory given as the
// first argument. The opcode table is synthetic either way: 160 byte values
// with lengths 1 to 3 and operand fields as the operand partitioner gives
// them.
//
//   controlflow_bench [directory] [repeats]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "context/context.h"
#include "controlflow/control_flow_phase.h"

namespace {

void AddSample(InductionContext& context, std::vector<uint8_t> bytes, const std::string& name) {
  auto s = std::make_unique<RomSample>();
  SetText(s->path, "%s", name.c_str());
  s->data = std::move(bytes);
  s->file_size = s->data.size();
  s->payload_size = s->data.size();
  SetText(s->format_name, "Raw");
  BuildBytePositionIndex(*s);
  context.samples.push_back(std::move(s));
  ++context.sample_count;
}

// Byte values 0x00..0x9F become opcodes: lengths cycle 1, 2, 3 and the
// operand fields follow the length (none, one 8-bit, one 16-bit or two).
void BuildOpcodeTable(InductionContext& context, const std::vector<uint64_t>& counts) {
  for (int b = 0; b < 160; ++b) {
    OpcodeInfo entry;
    OpcodeInfo* op = &entry;
    op->opcode_bytes[0] = static_cast<uint8_t>(b);
    op->opcode_byte_count = 1;
    op->length = 1 + b % 3;
    op->category = op->length == 1 ? kCatControl : kCatUnclassified;
    op->confidence = 0.3 + 0.002 * b;
    op->occurrences = static_cast<int32_t>(counts[b]);
    SetText(op->mnemonic, "op");
    if (op->length == 2) {
      op->operand_count = 1;
      op->operands[0] = {b % 4 == 0 ? kOperandRelative : kOperandImmediate, 8, 8, 0.5, "imm8"};
    } else if (op->length == 3) {
      if (b % 5 == 0) {
        op->operand_count = 2;
        op->operands[0] = {kOperandRegister, 8, 8, 0.5, "r"};
        op->operands[1] = {kOperandImmediate, 16, 8, 0.5, "imm8"};
      } else {
        op->operand_count = 1;
        op->operands[0] = {kOperandAddress, 8, 16, 0.5, "addr16"};
      }
    }
    context.opcodes.Add(entry);
  }
}

// A code-like stream: mostly opcodes of the table with operands pointing
// into the sample, with a little fill and text.
std::vector<uint8_t> SyntheticSample(std::mt19937& rng, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  std::uniform_int_distribution<int> opcode(0, 159);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> percent(0, 99);
  while (out.size() < size) {
    const int roll = percent(rng);
    if (roll < 3) {
      out.insert(out.end(), 8 + any(rng) % 24, 0xFF);
      continue;
    }
    const int b = opcode(rng);
    out.push_back(static_cast<uint8_t>(b));
    const int length = 1 + b % 3;
    if (length == 2) {
      // Relative opcodes carry short displacements, the others any byte.
      out.push_back(static_cast<uint8_t>(b % 4 == 0 ? any(rng) % 64 - 32 : any(rng)));
    } else if (length == 3) {
      // Every seventh opcode points at even offsets of the sample (load
      // base 0x8000); the others carry arbitrary 16-bit values.
      const int target = b % 7 == 0
                             ? 0x8000 + static_cast<int>(std::uniform_int_distribution<size_t>(0, size - 1)(rng) & ~1u)
                             : any(rng) | (any(rng) << 8);
      out.push_back(static_cast<uint8_t>(target & 0xFF));
      out.push_back(static_cast<uint8_t>((target >> 8) & 0xFF));
    }
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  auto make_context = [&]() {
    auto context = CreateInductionContext();
    if (argc > 1) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
        if (!entry.is_regular_file() || context->sample_count >= 50) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.empty()) AddSample(*context, std::move(bytes), entry.path().string());
      }
    } else {
      std::mt19937 rng(12345);
      for (int i = 0; i < 30; ++i) AddSample(*context, SyntheticSample(rng, size_t{16384} << (i % 3)), "synthetic");
    }
    std::vector<uint64_t> counts(256, 0);
    for (int32_t i = 0; i < context->sample_count; ++i)
      for (int b = 0; b < 256; ++b) counts[b] += context->samples[i]->byte_counts[b];
    BuildOpcodeTable(*context, counts);
    return context;
  };

  // Each repeat runs the whole phase on a fresh context so every pass sees
  // the table its predecessors left.
  const std::span<const ControlFlowStep> steps = ControlFlowSteps();
  std::vector<double> best(steps.size(), 1e300);
  double total_best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto context = make_context();
    double total = 0.0;
    for (size_t k = 0; k < steps.size(); ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      steps[k].run(*context);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      best[k] = std::min(best[k], ms);
      total += ms;
    }
    total_best = std::min(total_best, total);
  }
  std::fprintf(stderr, "[bench] samples=%s repeats=%d\n", argc > 1 ? argv[1] : "30 synthetic of 16 to 64 KiB", repeats);
  for (size_t k = 0; k < steps.size(); ++k) std::fprintf(stderr, "[bench] %-26s %9.2f ms\n", steps[k].name, best[k]);
  std::fprintf(stderr, "[bench] %-26s %9.2f ms\n", "phase 8 total", total_best);
  return 0;
}
