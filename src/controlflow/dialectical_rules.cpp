#include "controlflow/dialectical_rules.h"

void ApplyDialecticalRules(InductionContext&) {}
