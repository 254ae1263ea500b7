#pragma once

// The evidence-mode disassembly: each sample decoded with the induced model
// at its induced addresses, by recursive traversal from its entry points and
// the call, jump and branch targets found on the way, then a linear sweep
// through the model's code regions the traversal did not reach and through
// the data gaps right after code that decode cleanly up to a return, a jump
// or known code (routines reached only through pointers). Every other byte is
// data. Each line carries the bytes it stands for, so the bytes of all
// lines in address order are the sample's payload.

#include <cstddef>
#include <cstdint>
#include <string>

#include "context/context.h"

// What the listing of one sample decoded.
struct ListingCounts {
  int64_t instructions = 0;
  int64_t traversed_bytes = 0;  // instruction bytes reached by the traversal
  int64_t swept_bytes = 0;      // instruction bytes only the linear sweeps reached
  int64_t data_bytes = 0;
  int64_t subroutines = 0;  // sub_ labels
  int64_t locations = 0;    // loc_ labels
};

// The listing of sample index (header comments, labels, instructions, data
// rows). Empty without an evidence model or such a sample.
std::string EvidenceListingText(const InductionContext& context, size_t index, ListingCounts* counts = nullptr);

// Writes <run_dir>/output.asm with the first sample's listing and, when the
// context asks for every sample, <run_dir>/listings/NNN_<file>.asm per sample.
bool GenerateEvidenceAssembly(const InductionContext& context, const std::string& run_dir);
