#include "architecture/code_data_separation.h"

bool SeparateCodeData(InductionContext&) { return false; }
