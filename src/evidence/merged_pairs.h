#pragma once

// Two instructions read as one. When an instruction regularly precedes a
// control-flow instruction, the length fit can prefer to read both as one
// long instruction (the inner opcode then sits in an operand role with few
// values). The evidence shows it: at the position where that inner
// instruction would start, a transferring opcode of exactly the remaining
// length stands in most occurrences. Where the long opcode passes for a
// transfer itself, its target field must also sit exactly where the inner
// opcode's own field would be. Such an opcode is cut to the length before the
// inner instruction.
//
// Any instruction a merge hid shows in what follows it: the bytes after it
// are the bytes that follow its opcode elsewhere (its operands, or the
// instructions that follow it), while what follows a true operand byte is
// whatever follows the instruction the byte belongs to. Coding the two
// together (PoolSuccessors) then costs less than coding them apart; where it
// saves clearly, the opcode is split there (SplitBySuccessors), and where it
// saves a little, when the opcode's field and an idiom's fixed next
// instruction agree. An idiom whose second instruction is also written alone
// shows in the byte after the first: mostly one value, an opcode that starts
// instructions elsewhere and is followed here about as it is there.
//
// A one-byte instruction that precedes many different ones (a push before a
// call, a bank or port selector) can be fitted as a prefix whose table is
// only "one byte more than the instruction after me". A true prefix selects
// instructions of its own, and some of them are longer or shorter than the
// base ones with the same second byte (an index displacement, an address the
// base form lacks); such a "prefix" is read as the one-byte opcode it is
// (UnprefixedOpcodes). The other way round, a prefix the fit read as a
// one-byte opcode makes its second bytes opcodes of their own whose
// instructions start nowhere else: several byte values that start
// instructions only right after one opcode are its second bytes
// (PrefixesBySecondBytes). The decoding is the same either way; the opcode
// set is not.

#include <array>
#include <cstdint>
#include <vector>

#include "evidence/content.h"
#include "evidence/flow_classes.h"
#include "evidence/length_model.h"

namespace evidence {

// The length each first byte must be cut to, or 0 where nothing is merged.
std::array<uint8_t, 256> FindMergedPairs(const std::vector<Image>& images, const LengthModel& model,
                                         const FlowResult& flow, bool in_code);

// Per opcode, the bytes after its counted starts on the code map.
using Successors = std::vector<std::array<int64_t, 256>>;
Successors SuccessorsOfStarts(const std::vector<Image>& images);

// Per value v of the byte at offset at of x's counted starts on the code map,
// the bytes after it there and the bytes after v's own counted starts
// (successors, x's own left out), coded pooled rather than apart in the
// length fit's adaptive code: the bits that costs more (negative where
// pooling saves), summed over the values, and the occurrences counted.
struct Pooling {
  double extra_bits = 0.0;
  int64_t occurrences = 0;
};
Pooling PoolSuccessors(const std::vector<Image>& images, const Successors& successors, uint8_t x, int32_t at);

// The length each candidate opcode (length 2 or more, no target field) is
// split to: the first offset whose byte is followed as its own opcode is
// elsewhere, pooling saving kSplitPoolingBits per occurrence and kSplitBits
// in all. Where the opcode field gives the opcode's group a shorter length
// (field_length, 0 for none), less evidence splits it there: the byte at that
// offset holds one value in kIdiomShare of the occurrences, as the next
// instruction of a compiler's idiom does (an operand varies), and pooling
// saves bits, however few. Where the field gives no longer length, an opcode
// whose second byte is mostly one value that starts instructions elsewhere
// (an opcode, not an operand value), ends inside it and is followed about as
// elsewhere is split to one byte: the first instruction of an idiom whose
// second is also written alone. 0 where nothing splits.
struct Splits {
  std::array<uint8_t, 256> length{};
  std::array<bool, 256> to_field{};  // split at the field's length by the weaker evidence
  std::array<bool, 256> idiom{};     // split to one byte before an idiom's second instruction
};
Splits SplitBySuccessors(const std::vector<Image>& images, const LengthModel& model,
                         const std::array<bool, 256>& candidates, const std::array<uint8_t, 256>& field_length);

// The prefixes among candidates that are one-byte opcodes: in
// kUnprefixShare of the instructions they start in the code map (kMinOccurrences
// at least, repeated stretches counted once), the instruction is one byte
// longer than the model reads the instruction after the prefix.
std::array<bool, 256> UnprefixedOpcodes(const std::vector<Image>& images, const LengthModel& model,
                                        const std::array<bool, 256>& candidates);

// The one-byte opcodes among candidates that are prefixes: kMinSecondBytes
// byte values or more start instructions in the code map (kMinOccurrences
// times each at least, repeated stretches counted once) only right after
// the opcode. An idiom's second instruction follows one opcode alone too,
// but one per first instruction, not several.
std::array<bool, 256> PrefixesBySecondBytes(const std::vector<Image>& images, const LengthModel& model,
                                            const std::array<bool, 256>& candidates);

}  // namespace evidence
