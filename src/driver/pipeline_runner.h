#pragma once

// The fifteen phases of one analysis run, in order, over the runner's context.

#include <memory>
#include <string>

#include "context/context.h"
#include "driver/timing_recorder.h"

// Creates the run directory and the timing report, runs every phase with its
// console lines and writes the results. True when all phases ran and the
// results were written. False at once, without a message, when the input or
// output directory is missing; false after an "[ERROR]" line when the run
// directory cannot be created or phase 1, 3 or 15 fails.
bool RunPipeline(PipelineRunner& runner);

// Creates "<output_dir>/output_<stamp>" (parents included); when that
// directory exists already, "_2", "_3", ... is appended. Returns the created
// path, or an empty text after printing an "[ERROR]" line to standard error.
std::string CreateRunDirectory(const std::string& output_dir, const std::string& stamp);

// Releases a timing recorder left behind by a run that ended in an error.
void ReleaseTimingRecorder(PipelineRunner& runner);
