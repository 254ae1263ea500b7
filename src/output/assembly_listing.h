#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "context/context.h"

// Writes <run_dir>/output.asm: the induced instruction set as assembler
// comments, the code/data regions of sample 0 and a straight-line listing of
// sample 0 traced from its entry point and function starts.
bool GenerateAssembly(const InductionContext& context, const std::string& run_dir);

// Lists instructions from start until an unknown byte, a return or jump, a
// byte already listed, the limit, or 128 instructions. Sets the visited flag
// (one byte per payload byte) of every listed instruction's first byte.
void TraceListing(const InductionContext& context, const uint8_t* payload, int64_t size,
                  int64_t start, int64_t limit, uint8_t* visited, std::FILE* out);
