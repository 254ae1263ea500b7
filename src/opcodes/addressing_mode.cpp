#include "opcodes/addressing_mode.h"

bool AddressingMode(InductionContext&) { return false; }
