#pragma once

// What an induced evidence model claims about each opcode-table entry: its
// pattern, length, operand fields and whether it transfers control (and
// how). A phase that runs after the model may refine anything else (a
// mnemonic, a confidence, a data-processing category); RestoreModelClaims
// undoes whatever it changed of the claims.

#include <cstdint>
#include <vector>

#include "context/opcode_table.h"

struct ModelClaims {
  std::vector<OpcodeInfo> entries;  // the table as the model left it
};

ModelClaims SnapshotModelClaims(const OpcodeTable& table);

// Restores every claim a later phase changed and returns how many entries it
// touched. A category may move between the codes that do not transfer
// control; any change into or out of a control-transfer class is undone
// with the mnemonic that names it.
int32_t RestoreModelClaims(const ModelClaims& claims, OpcodeTable& table);
