#pragma once

#include <string>

#include "context/context.h"

// Writes <run_dir>/isa_reference.md: overview, register file, addressing modes
// and instruction set of the induced processor as Markdown tables.
bool GenerateIsaDocument(const InductionContext& context, const std::string& run_dir);
