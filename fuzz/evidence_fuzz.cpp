// libFuzzer target: the evidence engine on one to four samples cut from the
// input, held in memory as the loader holds them. The first byte gives the
// sample count less one (low two bits) and picks the names' extensions; the
// rest is split at kSeparator into the samples' bytes. The model must keep
// its own invariants: lengths of 1 to 4, operand fields inside their
// instruction, one sample record per sample with its entry points and code
// regions inside the payload; and applying it must leave the opcode table
// with the model's lengths.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "context/context.h"
#include "context/sample_loader.h"
#include "evidence/apply_model.h"
#include "evidence/evidence_engine.h"
#include "fuzz_input.h"

namespace {


// Aborts (a finding for the fuzzer) when the condition does not hold.
void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "evidence_fuzz: violated: %s\n", what);
  std::abort();
}

void CheckModel(const EvidenceModel& model, const InductionContext& context) {
  for (const OpcodeEvidence& op : model.opcodes) {
    Require(op.length >= 1 && op.length <= 4, "lengths of 1 to 4");
    if (op.is_prefix)
      for (uint8_t l : op.prefix_lengths) Require(l <= 4, "prefixed lengths of at most 4");
    if (op.operand == OperandKind::kNone) continue;
    Require(op.operand_offset >= 1 && op.operand_bytes >= 1 && op.operand_offset + op.operand_bytes <= 4,
            "operand field inside the longest instruction");
    Require(op.is_prefix || op.operand_offset + op.operand_bytes <= op.length, "operand field inside its instruction");
  }
  Require(model.samples.size() == static_cast<size_t>(context.sample_count), "one record per sample");
  for (size_t s = 0; s < model.samples.size(); ++s) {
    const SampleEvidence& sample = model.samples[s];
    const uint64_t payload = context.samples[s]->payload_size;
    for (uint32_t e : sample.entry_points) Require(e < payload, "entry points inside the payload");
    uint32_t last_end = 0;
    for (const CodeRegion& region : sample.code) {
      Require(region.begin < region.end && region.end <= payload, "code regions inside the payload");
      Require(region.begin >= last_end, "code regions sorted and disjoint");
      last_end = region.end;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's progress lines are not wanted; libFuzzer reports on standard error.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto context = CreateInductionContext();
  for (const auto& [name, bytes] : fuzz_input::Files(data, size)) {
    auto sample = SampleFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), name);
    if (!sample) continue;
    DetectHeader(*sample);
    DetectEntryPoints(*sample);
    BuildBytePositionIndex(*sample);
    context->samples.push_back(std::move(sample));
    ++context->sample_count;
  }
  if (context->sample_count == 0) return 0;
  const EvidenceModel model = InduceEvidenceModel(*context);
  CheckModel(model, *context);
  ApplyEvidenceModel(model, *context);
  int32_t members = 0;
  for (const OpcodeEvidence& op : model.opcodes) members += op.in_set;
  Require(context->opcodes.size() == members, "the table holds the model's opcodes");
  for (const OpcodeInfo& info : context->opcodes) {
    const OpcodeEvidence& op = model.opcodes[info.opcode_bytes[0]];
    Require(op.in_set && info.length == op.length, "the table takes the model's lengths");
  }
  return 0;
}
