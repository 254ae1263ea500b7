#include "opcodes/opcode_identifier.h"

bool OpcodeIdentifier(InductionContext&) { return false; }
