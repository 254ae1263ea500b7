#include "output/result_generator.h"

bool ResultGenerator(InductionContext&, const std::string&) { return true; }
