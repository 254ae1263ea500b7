#pragma once

#include <string>
#include "context/context.h"

// Phase 15: writes every output file into run_dir.
bool ResultGenerator(InductionContext& context, const std::string& run_dir);
