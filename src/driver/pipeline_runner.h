#pragma once

// The fifteen phases of one analysis run, in order, over one context.

#include <string>

#include "context/context.h"
#include "driver/run_options.h"

// Creates the run directory and the timing report, runs every phase with its
// console lines and writes the results. True when all phases ran and the
// results were written. False at once, without a message, when the input or
// output directory is missing; false after an "[ERROR]" line when the run
// directory cannot be created, when there is no context or when phase 1, 3
// or 15 fails.
bool RunPipeline(const RunOptions& options, InductionContext* context);

// Creates "<output_dir>/output_<stamp>" (parents included); when that
// directory exists already, "_2", "_3", ... is appended. Returns the created
// path, or an empty text after printing an "[ERROR]" line to standard error.
std::string CreateRunDirectory(const std::string& output_dir, const std::string& stamp);
