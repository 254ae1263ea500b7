#pragma once

// A small hand-built evidence-mode context: one sample with calls, a branch,
// a jump, returns, data, text and a stretch only the linear sweep reaches,
// and the model that decodes it.

#include <cstring>
#include <memory>
#include <vector>

#include "context/context.h"
#include "evidence/apply_model.h"

namespace evidence_fixture {

inline OpcodeEvidence Opcode(int32_t length, FlowClass flow, OperandKind operand, int32_t bytes, const char* cls) {
  OpcodeEvidence op;
  op.in_set = true;
  op.length = length;
  op.flow = flow;
  op.operand = operand;
  op.operand_offset = operand == OperandKind::kNone ? 0 : 1;
  op.operand_bytes = bytes;
  op.occurrences = 10;
  op.hit_rate = 0.9;
  op.chance_rate = 0.1;
  op.z_score = 12.5;
  op.confidence = 0.9;
  op.evidence_class = cls;
  return op;
}

// The payload, at 0x8000 (or in two banks of 0x20 bytes at 0x8000 and 0xC000).
inline std::vector<uint8_t> Payload() {
  return {
      0xA9, 0x05,        // 8000 op_A9 #$05
      0x20, 0x0A, 0x80,  // 8002 call sub_800A
      0xD0, 0xFB,        // 8005 jcc loc_8002
      0x4C, 0x0E, 0x80,  // 8007 jmp loc_800E
      0xEA,              // 800A sub_800A
      0x60,              // 800B ret
      0x01, 0x02,        // 800C data
      0x60,              // 800E loc_800E: ret
      'H', 'E', 'L', 'L', 'O', ' ', 'W', 'O', 'R', 'L', 'D',  // 800F text
      0x22, 0x5C, 0x00,  // 801A data a .text row could not hold
      0xEA, 0xEA, 0x60,  // 801D reached by the sweep only
  };
}

// A context of one sample with the fixture's model: payload at 0x8000 (or
// banks of bank_size bytes at 0x8000 and 0xC000, the first holding a header
// of header bytes before the payload), entry point at offset 0.
inline std::unique_ptr<InductionContext> MakeWith(std::vector<uint8_t> payload, std::vector<CodeRegion> code,
                                                  uint32_t bank_size = 0, uint32_t header = 0) {
  auto c = CreateInductionContext();
  auto rom = std::make_unique<RomSample>();
  std::strcpy(rom->path, "/roms/first game.bin");
  rom->data = std::move(payload);
  rom->payload_size = rom->data.size();
  rom->file_size = rom->data.size();
  c->samples.push_back(std::move(rom));
  c->sample_count = 1;

  EvidenceModel model;
  model.opcodes[0xA9] = Opcode(2, FlowClass::kNone, OperandKind::kImmediate, 1, "guessed");
  model.opcodes[0x20] = Opcode(3, FlowClass::kCall, OperandKind::kAbsolute, 2, "confident");
  model.opcodes[0xD0] = Opcode(2, FlowClass::kBranch, OperandKind::kRelative, 1, "probable");
  model.opcodes[0x4C] = Opcode(3, FlowClass::kJump, OperandKind::kAbsolute, 2, "confident");
  model.opcodes[0xEA] = Opcode(1, FlowClass::kNone, OperandKind::kNone, 0, "probable");
  model.opcodes[0x60] = Opcode(1, FlowClass::kReturn, OperandKind::kNone, 0, "confident");
  SampleEvidence sample;
  sample.load_address = 0x8000;
  if (bank_size > 0) {
    sample.banked = true;
    sample.bank_size = bank_size;
    sample.bank_addresses = {0x8000 - header, 0xC000};
    sample.mapped_header = header;
  }
  sample.entry_points = {0};
  for (const CodeRegion& region : code) sample.code_bytes += region.end - region.begin;
  sample.code = std::move(code);
  model.samples.push_back(sample);
  model.undecided = {"length of 0xA9: 2 or 3"};
  ApplyEvidenceModel(model, *c);
  c->evidence = std::move(model);
  return c;
}

inline std::unique_ptr<InductionContext> Make(bool banked = false, uint32_t header = 0) {
  std::vector<uint8_t> payload = Payload();
  if (banked) payload.resize(0x40 - header, 0xEA);
  return MakeWith(payload, {{0, 0x0C}, {0x0E, 0x0F}, {0x1D, 0x20}}, banked ? 0x20 : 0, header);
}

}  // namespace evidence_fixture
