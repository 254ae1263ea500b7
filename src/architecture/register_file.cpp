#include "architecture/register_file.h"

bool InferRegisterFile(InductionContext&) { return false; }
