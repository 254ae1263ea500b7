#pragma once

// Feature extraction measures the corpus as a whole: the byte and byte-pair
// frequencies every later phase weighs its evidence against, and the global
// entropy of the payloads.

#include "context/context.h"

// False when there is no sample to measure.
bool ExtractFeatures(InductionContext& context);
