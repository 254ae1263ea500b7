# Decoding core of the viewer: instruction records, operand decoding,
# linear disassembly and the listing line format.
