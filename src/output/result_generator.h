#pragma once

#include <string>
#include "context/context.h"

// Phase 15: writes every output file into run_dir. False when any of them
// could not be written completely (each such file gets a warning on stderr).
bool GenerateResults(InductionContext& context, const std::string& run_dir);
