#include "isa_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace gen {

namespace {

// Both ends are inclusive, and low must not exceed high. Callers that pass size() - 1 need a
// non-empty container, because zero minus one wraps to the largest unsigned value.
uint32_t Uniform(std::mt19937& rng, uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(rng);
}

// The draw lies in [0, 1), so a p of 0 fails every time, yet it still consumes random state.
bool Chance(std::mt19937& rng, double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }

// One instruction of a function before layout.
struct Ins {
  // The opcode followed by operand bytes. The size is final from creation, which lets layout
  // assign addresses before any target is known.
  std::vector<uint8_t> bytes;
  uint8_t opcode = 0;
  // An index into the function's body, not a byte offset; -1 means no such target. Layout tests
  // label first, then function, then data_ref.
  int32_t label = -1;      // target instruction inside the function
  int32_t function = -1;   // target function (calls, tail jumps)
  int32_t data_ref = -1;   // operand points into data block data_ref
  // The value -1 is a marker instead of an offset: it asks layout for a work-memory address in
  // bytes 1 and 2, and counts only if no target or data reference is set.
  int32_t field = 0;       // offset of the target field
  bool relative = false;
};

struct Function {
  std::vector<Ins> body;
};

enum class BlockKind { kFunction, kTable, kText, kTiles, kFill };

// A function block carries only an index into the image's functions, a data block only its bytes.
// The address stays 0 for a block that did not fit into the image.
struct Block {
  BlockKind kind;
  int32_t function = -1;
  std::vector<uint8_t> bytes;  // data blocks
  uint32_t address = 0;
};

// Writes the low 16 bits of value; at and at + 1 must both exist. 0x1234 is stored as 12 34 when
// big-endian and as 34 12 otherwise.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value, bool big_endian) {
  bytes[at] = static_cast<uint8_t>(big_endian ? value >> 8 : value);
  bytes[at + 1] = static_cast<uint8_t>(big_endian ? value : value >> 8);
}

class ProgramWriter {
 public:
  // Keeps references, so isa and rng must outlive the writer. The weights run parallel to
  // isa.plain, which must therefore be complete by now. Rank 0 weighs 3^-1.1, about 47 times as
  // much as rank 97 with 100^-1.1.
  ProgramWriter(const Isa& isa, std::mt19937& rng) : isa_(isa), rng_(rng) {
    // Skewed use of the plain opcodes, as in compiled and hand-written code:
    // a few are very common, few are rare.
    for (size_t r = 0; r < isa.plain.size(); ++r) weights_.push_back(std::pow(static_cast<double>(r) + 3.0, -1.1));
  }

  Ins Plain(int32_t data_blocks) {
    const size_t pick = std::discrete_distribution<size_t>(weights_.begin(), weights_.end())(rng_);
    return Operands(isa_.plain[pick], isa_.ops[isa_.plain[pick]].length, data_blocks);
  }

  // Fills every operand byte with a plausible value first; layout may later overwrite some of
  // them. The style depends on the opcode alone, so an opcode keeps the same operand habits
  // throughout the corpus. For example, 0x40 is 64, 64 % 3 is 1, and its bytes are 0 to 3 above a
  // multiple of 16 up to 0x60.
  Ins Operands(uint8_t opcode, int32_t length, int32_t data_blocks) {
    Ins ins;
    ins.opcode = opcode;
    ins.bytes.assign(static_cast<size_t>(length), 0);
    ins.bytes[0] = opcode;
    // One-byte fields: small constants, a page of work variables, or any value.
    const uint32_t style = opcode % 3;
    for (int32_t j = 1; j < length; ++j) {
      const uint32_t v = style == 0 ? (Chance(rng_, 0.7) ? Uniform(rng_, 0, 15) : Uniform(rng_, 0, 255))
                         : style == 1 ? Uniform(rng_, 0, 6) * 16 + Uniform(rng_, 0, 3)
                                      : Uniform(rng_, 0, 255);
      ins.bytes[static_cast<size_t>(j)] = static_cast<uint8_t>(v);
    }
    // With data blocks present, 0.8 * 0.4 = 32% of the long instructions point into data, 48% at
    // work memory, and 20% keep their random bytes. The address takes bytes 1 and 2, so a
    // four-byte instruction keeps its random last byte.
    if (length >= 3 && Chance(rng_, 0.8)) {
      if (data_blocks > 0 && Chance(rng_, 0.4)) {
        ins.data_ref = static_cast<int32_t>(Uniform(rng_, 0, static_cast<uint32_t>(data_blocks - 1)));
        ins.field = 1;
      } else {
        ins.field = -1;  // a work-memory address, set at layout
      }
    }
    return ins;
  }

  // Needs at least one prefix. Only second bytes with a nonzero entry exist, and that entry is the
  // length of the whole instruction, prefix included: 4 leaves two operand bytes after the second
  // byte.
  Ins Prefixed() {
    const uint8_t p = isa_.prefixes[Uniform(rng_, 0, static_cast<uint32_t>(isa_.prefixes.size() - 1))];
    std::vector<uint8_t> seconds;
    for (int y = 0; y < 256; ++y)
      if (isa_.ops[p].second[static_cast<size_t>(y)] != 0) seconds.push_back(static_cast<uint8_t>(y));
    const uint8_t y = seconds[Uniform(rng_, 0, static_cast<uint32_t>(seconds.size() - 1))];
    Ins ins = Operands(p, isa_.ops[p].second[y], 0);
    ins.bytes[1] = y;
    // Clears a work-memory marker that Operands may have set; layout would otherwise write an
    // address over the second opcode byte.
    ins.field = 0;
    ins.data_ref = -1;
    return ins;
  }

  // The field offset from the opcode table replaces any marker set by Operands. The caller then
  // sets label or function; a return sets neither, and its offset of 0 makes layout leave it as it
  // is.
  Ins Transfer(uint8_t opcode) {
    const Opcode& op = isa_.ops[opcode];
    Ins ins = Operands(opcode, op.length, 0);
    ins.field = op.operand_offset;
    ins.relative = op.operand == OperandKind::kRelative;
    ins.data_ref = -1;
    return ins;
  }

  uint8_t Branch() {
    if (isa_.branch_weights.empty())
      return isa_.branches[Uniform(rng_, 0, static_cast<uint32_t>(isa_.branches.size() - 1))];
    return isa_.branches[std::discrete_distribution<size_t>(isa_.branch_weights.begin(), isa_.branch_weights.end())(rng_)];
  }

  // A call to one of the image's functions.
  Ins Call(int32_t functions) {
    Ins c = Transfer(isa_.call);
    c.function = static_cast<int32_t>(Uniform(rng_, 0, static_cast<uint32_t>(functions - 1)));
    return c;
  }

  Function MakeFunction(int32_t functions, int32_t data_blocks) {
    Function f;
    const int32_t n = static_cast<int32_t>(Uniform(rng_, 8, 48));
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t kind = Uniform(rng_, 0, 99);
      const int32_t here = static_cast<int32_t>(f.body.size());
      if (kind < 12 && !isa_.branches.empty()) {
        if (Chance(rng_, 0.75)) f.body.push_back(Operands(isa_.compares[Uniform(rng_, 0, static_cast<uint32_t>(isa_.compares.size() - 1))],
                                                          isa_.ops[isa_.compares[0]].length, 0));
        Ins b = Transfer(Branch());
        b.label = std::max(0, here + static_cast<int32_t>(Uniform(rng_, 0, 24)) - 12);
        f.body.push_back(b);
      } else if (kind < 20 && functions > 1) {
        f.body.push_back(Call(functions));
      } else if (kind < 23 && !isa_.branches.empty()) {
        // if/else: the branch skips the then-part, whose jump skips the else-part.
        f.body.push_back(Operands(isa_.compares[0], isa_.ops[isa_.compares[0]].length, 0));
        const size_t branch = f.body.size();
        f.body.push_back(Transfer(Branch()));
        for (uint32_t k = Uniform(rng_, 1, 4); k > 0; --k) f.body.push_back(Plain(data_blocks));
        const size_t jump = f.body.size();
        f.body.push_back(Transfer(Chance(rng_, 0.5) ? isa_.jump_rel : isa_.jump_abs));
        f.body[branch].label = static_cast<int32_t>(f.body.size());
        for (uint32_t k = Uniform(rng_, 1, 4); k > 0; --k) f.body.push_back(Plain(data_blocks));
        f.body[jump].label = static_cast<int32_t>(f.body.size());
      } else if (kind < 25 && isa_.conditional_return >= 0) {
        f.body.push_back(Operands(isa_.compares[0], isa_.ops[isa_.compares[0]].length, 0));
        f.body.push_back(Transfer(static_cast<uint8_t>(isa_.conditional_return)));
      } else if (kind < 25 + static_cast<uint32_t>(100 * prefix_share_) && !isa_.prefixes.empty()) {
        f.body.push_back(Prefixed());
      } else if (!isa_.idioms.empty() && Chance(rng_, isa_.idiom_share * static_cast<double>(isa_.idioms.size()))) {
        const auto& [first, second] = isa_.idioms[Uniform(rng_, 0, static_cast<uint32_t>(isa_.idioms.size() - 1))];
        f.body.push_back(Operands(first, 1, 0));
        f.body.push_back(Operands(second, 1, 0));
      } else if (!isa_.followers.empty() &&
                 Chance(rng_, isa_.follower_share * static_cast<double>(isa_.followers.size()))) {
        const auto& [lead, follower] = isa_.followers[Uniform(rng_, 0, static_cast<uint32_t>(isa_.followers.size() - 1))];
        f.body.push_back(Operands(lead, isa_.ops[lead].length, data_blocks));
        const uint32_t after = Uniform(rng_, 0, 99);
        if (after < 60) {
          f.body.push_back(Operands(follower, 1, 0));
        } else if (after < 85 && functions > 1) {
          f.body.push_back(Call(functions));
        }
      } else {
        f.body.push_back(Plain(data_blocks));
      }
    }
    const int32_t end = static_cast<int32_t>(f.body.size());
    for (Ins& ins : f.body)
      if (ins.label >= end) ins.label = end - 1;
    f.body.push_back(Transfer(isa_.ret));
    return f;
  }

  // Share of steps that use a prefixed opcode; to be set before MakeFunction is called.
  double prefix_share_ = 0.0;

 private:
  const Isa& isa_;
  std::mt19937& rng_;
  std::vector<double> weights_;
};

std::vector<uint8_t> DataBlock(std::mt19937& rng, BlockKind kind) {
  std::vector<uint8_t> bytes;
  switch (kind) {
    case BlockKind::kTable: {
      // Every step-th byte is small and the others are arbitrary, like records with one small
      // member. A step of 3 makes bytes 0, 3, 6 and so on at most 40; a step of 1 makes all of
      // them small.
      const uint32_t n = Uniform(rng, 32, 256);
      const uint32_t step = Uniform(rng, 1, 4);
      for (uint32_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<uint8_t>(i % step == 0 ? Uniform(rng, 0, 40) : Uniform(rng, 0, 255)));
      break;
    }
    case BlockKind::kText: {
      static const char* const kWords[] = {"the", "score", "player", "level", "press", "start", "game", "over",
                                           "high", "time", "bonus", "stage", "continue", "select", "world"};
      const uint32_t n = Uniform(rng, 4, 24);
      for (uint32_t i = 0; i < n; ++i) {
        // The upper bound is the last index of kWords and has to change along with the list.
        const char* w = kWords[Uniform(rng, 0, 14)];
        bytes.insert(bytes.end(), w, w + std::strlen(w));
        bytes.push_back(Chance(rng, 0.2) ? 0 : ' ');
      }
      bytes.push_back(0);
      break;
    }
    case BlockKind::kTiles: {
      static const uint8_t kRows[] = {0x00, 0xFF, 0x3C, 0x7E, 0x18, 0x66, 0xC3, 0x81, 0x24, 0x5A};
      const uint32_t tiles = Uniform(rng, 2, 24);
      // Sixteen bytes per tile, from a small set of row patterns, so that values repeat heavily.
      // The bound 9 is the last index of kRows.
      for (uint32_t t = 0; t < tiles * 16; ++t) bytes.push_back(kRows[Uniform(rng, 0, 9)]);
      break;
    }
    case BlockKind::kFill: {
      const uint8_t value = Chance(rng, 0.5) ? 0x00 : 0xFF;
      bytes.assign(Uniform(rng, 16, 256), value);
      break;
    }
    case BlockKind::kFunction:
      break;
  }
  return bytes;
}

}  // namespace

Isa RandomIsa(std::mt19937& rng, const Options& options) {
  Isa isa;
  isa.big_endian = Chance(rng, 0.5);
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  std::shuffle(bytes.begin(), bytes.end(), rng);
  size_t next = 0;
  const auto take = [&](int32_t length, FlowClass flow, OperandKind operand, int32_t field) {
    const uint8_t b = bytes[next++];
    Opcode& op = isa.ops[b];
    op.used = true;
    op.length = length;
    op.flow = flow;
    op.operand = operand;
    op.operand_offset = field;
    return b;
  };
  isa.ret = take(1, FlowClass::kReturn, OperandKind::kNone, 0);
  isa.call = take(3, FlowClass::kCall, OperandKind::kAbsolute, 1);
  isa.jump_abs = take(3, FlowClass::kJump, OperandKind::kAbsolute, 1);
  isa.jump_rel = take(2, FlowClass::kJump, OperandKind::kRelative, 1);
  const uint32_t relative_branches = Uniform(rng, 3, 7);
  const uint32_t absolute_branches = Uniform(rng, 0, 3);
  if (options.condition_bits > 0) {
    // A family per kind: a field of condition_bits adjacent bits at a random
    // place, and a base whose members are all still free. The members leave
    // the byte order, so that no later take meets them.
    const int32_t bits = std::min(options.condition_bits, 7);
    const uint32_t members = 1u << bits;
    const auto family = [&](int32_t length, OperandKind operand) {
      const uint32_t shift = Uniform(rng, 0, static_cast<uint32_t>(8 - bits));
      for (size_t k = next; k < bytes.size(); ++k) {
        const uint32_t base = bytes[k] & ~((members - 1) << shift) & 0xFFu;
        bool free = true;
        for (uint32_t c = 0; c < members; ++c) free = free && !isa.ops[base | c << shift].used;
        if (!free) continue;
        for (uint32_t c = 0; c < members; ++c) {
          const uint8_t b = static_cast<uint8_t>(base | c << shift);
          Opcode& op = isa.ops[b];
          op.used = true;
          op.length = length;
          op.flow = FlowClass::kBranch;
          op.operand = operand;
          op.operand_offset = 1;
          isa.branches.push_back(b);
          isa.branch_weights.push_back(1.0 / ((c + 1.0) * (c + 1.0)));
          const auto left = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(next), bytes.end(), b);
          if (left != bytes.end()) bytes.erase(left);
        }
        return;
      }
    };
    family(2, OperandKind::kRelative);
    if (absolute_branches > 0) family(3, OperandKind::kAbsolute);
  } else {
    for (uint32_t i = 0; i < relative_branches; ++i)
      isa.branches.push_back(take(2, FlowClass::kBranch, OperandKind::kRelative, 1));
    for (uint32_t i = 0; i < absolute_branches; ++i)
      isa.branches.push_back(take(3, FlowClass::kBranch, OperandKind::kAbsolute, 1));
  }
  for (uint8_t b : isa.branches) isa.ops[b].conditional = true;
  if (options.conditional_return) {
    isa.conditional_return = take(1, FlowClass::kReturn, OperandKind::kNone, 0);
    isa.ops[static_cast<size_t>(isa.conditional_return)].conditional = true;
  }
  for (int32_t p = 0; p < options.prefixes; ++p) {
    const uint8_t b = bytes[next++];
    Opcode& op = isa.ops[b];
    op.used = true;
    op.prefix = true;
    const uint32_t seconds = Uniform(rng, 12, 32);
    for (uint32_t s = 0; s < seconds; ++s)
      op.second[Uniform(rng, 0, 255)] = static_cast<uint8_t>(Uniform(rng, 2, 4));
    isa.prefixes.push_back(b);
  }
  const auto draw_length = [&] {
    const uint32_t r = Uniform(rng, 0, 99);
    return r < 40 ? 1 : r < 75 ? 2 : r < 95 ? 3 : 4;
  };
  // A field: field_bits random bit positions, a length per group of their
  // values; one group of one-byte opcodes (for the idioms) and one of
  // two-byte opcodes (for the compares) at least.
  uint32_t field_mask = 0;
  std::vector<int32_t> group_length;
  if (options.field_bits > 0) {
    std::vector<uint32_t> positions = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(positions.begin(), positions.end(), rng);
    for (int32_t k = 0; k < options.field_bits; ++k) field_mask |= 1u << positions[static_cast<size_t>(k)];
    group_length.resize(256);
    for (int32_t& l : group_length) l = draw_length();
    group_length[0] = 1;
    group_length[field_mask & ~(field_mask - 1)] = 2;  // the group of the lowest field bit alone
  }
  const uint32_t plain = Uniform(rng, 110, 170);
  for (uint32_t i = 0; i < plain; ++i) {
    const int32_t length = field_mask != 0 ? group_length[bytes[next] & field_mask] : draw_length();
    isa.plain.push_back(take(length, FlowClass::kNone, OperandKind::kNone, 0));
  }
  // Idioms: a common one-byte opcode, and a one-byte opcode of the idiom's own
  // that follows it and appears nowhere else.
  std::vector<uint8_t> singles;
  for (uint8_t b : isa.plain)
    if (isa.ops[b].length == 1) singles.push_back(b);
  // A fresh one-byte plain opcode, from a one-byte group when the lengths
  // follow a field (the bytes of other groups are left unused); -1 when the
  // byte values have run out.
  const auto take_one_byte = [&]() -> int32_t {
    while (next < bytes.size() && field_mask != 0 && group_length[bytes[next] & field_mask] != 1) ++next;
    return next < bytes.size() ? take(1, FlowClass::kNone, OperandKind::kNone, 0) : -1;
  };
  while (isa.idioms.size() < static_cast<size_t>(options.idioms) && isa.idioms.size() < singles.size()) {
    const int32_t second = take_one_byte();
    if (second < 0) break;
    isa.idioms.emplace_back(singles[isa.idioms.size()], static_cast<uint8_t>(second));
  }
  isa.idiom_share = options.idiom_share;
  // Compare-like opcodes: two-byte plain opcodes, all of one length.
  for (uint8_t b : isa.plain)
    if (isa.ops[b].length == 2 && isa.compares.size() < 3) isa.compares.push_back(b);
  // Followers: a common plain opcode of two or three bytes that is no
  // compare leads, a one-byte opcode of the pair's own follows it and
  // appears nowhere else.
  std::vector<uint8_t> leads;
  for (size_t r = 0; r < isa.plain.size() && r < 12; ++r)
    if (isa.ops[isa.plain[r]].length >= 2 && isa.ops[isa.plain[r]].length <= 3 &&
        std::find(isa.compares.begin(), isa.compares.end(), isa.plain[r]) == isa.compares.end())
      leads.push_back(isa.plain[r]);
  while (isa.followers.size() < static_cast<size_t>(options.followers) && isa.followers.size() < leads.size()) {
    const int32_t follower = take_one_byte();
    if (follower < 0) break;
    isa.followers.emplace_back(leads[isa.followers.size()], static_cast<uint8_t>(follower));
  }
  isa.follower_share = options.follower_share;
  if (options.handlers > 0) isa.interrupt_return = take_one_byte();
  if (isa.interrupt_return >= 0) isa.ops[static_cast<size_t>(isa.interrupt_return)].flow = FlowClass::kReturn;
  return isa;
}

Corpus RandomCorpus(uint32_t seed, const Options& options) {
  std::mt19937 rng(seed);
  Corpus corpus;
  corpus.isa = RandomIsa(rng, options);
  const Isa& isa = corpus.isa;
  ProgramWriter writer(isa, rng);
  writer.prefix_share_ = options.prefix_share;
  // One program of size bytes at address base: functions and data, and with
  // handlers their code and the vector table at its end. Work memory lies at
  // ram and after.
  struct Piece {
    std::vector<uint8_t> image, code;
    uint32_t entry = 0;
  };
  const auto build = [&](uint32_t size, uint32_t base, uint32_t ram, bool with_handlers) {
    // Blocks: functions and data, interleaved, until the image is full.
    std::vector<Block> blocks;
    std::vector<Function> functions;
    uint32_t used = 0;
    const uint32_t budget = size - 64;
    std::vector<int32_t> data_blocks;
    while (used < budget) {
      Block block;
      if (Chance(rng, options.data_share) || functions.empty()) {
        const uint32_t r = Uniform(rng, 0, 3);
        block.kind = r == 0 ? BlockKind::kTable : r == 1 ? BlockKind::kText : r == 2 ? BlockKind::kTiles : BlockKind::kFill;
        if (functions.empty()) block.kind = BlockKind::kFunction;
      } else {
        block.kind = BlockKind::kFunction;
      }
      if (block.kind == BlockKind::kFunction) {
        block.function = static_cast<int32_t>(functions.size());
        functions.push_back(Function());
        used += 80;  // estimate; the real size is known after writing
      } else {
        block.bytes = DataBlock(rng, block.kind);
        used += static_cast<uint32_t>(block.bytes.size());
        data_blocks.push_back(static_cast<int32_t>(blocks.size()));
      }
      blocks.push_back(std::move(block));
    }
    for (Function& f : functions)
      f = writer.MakeFunction(static_cast<int32_t>(functions.size()), static_cast<int32_t>(data_blocks.size()));
    // Layout.
    std::vector<std::vector<uint32_t>> ins_address(functions.size());
    std::vector<uint32_t> function_address(functions.size());
    uint32_t address = base;
    std::vector<Block> placed;
    for (Block& block : blocks) {
      uint32_t length = 0;
      if (block.kind == BlockKind::kFunction) {
        const Function& f = functions[static_cast<size_t>(block.function)];
        function_address[static_cast<size_t>(block.function)] = address;
        for (const Ins& ins : f.body) {
          ins_address[static_cast<size_t>(block.function)].push_back(address + length);
          length += static_cast<uint32_t>(ins.bytes.size());
        }
      } else {
        length = static_cast<uint32_t>(block.bytes.size());
      }
      if (address + length > base + size) break;
      block.address = address;
      address += length;
      placed.push_back(block);
    }
    std::vector<uint8_t> image(size, 0xFF);
    std::vector<uint8_t> code(size, 0);
    const bool be = isa.big_endian;
    for (const Block& block : placed) {
      uint32_t at = block.address - base;
      if (block.kind != BlockKind::kFunction) {
        std::copy(block.bytes.begin(), block.bytes.end(), image.begin() + at);
        continue;
      }
      const Function& f = functions[static_cast<size_t>(block.function)];
      const auto& addresses = ins_address[static_cast<size_t>(block.function)];
      for (size_t k = 0; k < f.body.size(); ++k) {
        Ins ins = f.body[k];
        const uint32_t here = addresses[k];
        uint32_t target = 0;
        bool has_target = false;
        if (ins.label >= 0) {
          target = addresses[static_cast<size_t>(ins.label)];
          has_target = true;
        } else if (ins.function >= 0) {
          // A call to a function that did not fit goes to the first one.
          const bool placed_function = std::any_of(placed.begin(), placed.end(), [&](const Block& b) { return b.function == ins.function; });
          target = function_address[static_cast<size_t>(placed_function ? ins.function : 0)];
          has_target = true;
        }
        if (has_target && ins.relative) {
          const int64_t d = static_cast<int64_t>(target) - static_cast<int64_t>(here + ins.bytes.size());
          ins.bytes[static_cast<size_t>(ins.field)] = static_cast<uint8_t>(d >= -128 && d <= 127 ? d : 0);
        } else if (has_target) {
          PutWord(ins.bytes, static_cast<size_t>(ins.field), target, be);
        } else if (ins.data_ref >= 0) {
          const Block& data = blocks[static_cast<size_t>(data_blocks[static_cast<size_t>(ins.data_ref)])];
          PutWord(ins.bytes, 1, data.address != 0 ? data.address : base, be);
        } else if (ins.field == -1) {
          // Work memory: an address outside the image.
          const uint32_t ram_address = ram + Uniform(rng, 0, 0x7FF);
          PutWord(ins.bytes, 1, ram_address & 0xFFFF, be);
        }
        std::copy(ins.bytes.begin(), ins.bytes.end(), image.begin() + at);
        std::fill(code.begin() + at, code.begin() + at + static_cast<int64_t>(ins.bytes.size()), 1);
        at += static_cast<uint32_t>(ins.bytes.size());
        ++corpus.starts[ins.opcode];
      }
    }
    if (with_handlers && isa.interrupt_return >= 0) {
      // The handlers follow the blocks, in the bytes they leave free (64 at
      // least, as they are laid out), the vector table in the last words.
      const int32_t n = std::min(options.handlers, 4);
      const uint32_t table = size - 2 * static_cast<uint32_t>(n + 1);
      uint32_t at = std::max(size - 64, address - base);
      std::vector<uint32_t> vectors;
      for (int32_t h = 0; h < n && at + 16 <= table; ++h) {
        vectors.push_back(base + at);
        std::vector<Ins> body;
        for (uint32_t k = Uniform(rng, 1, 3); k > 0; --k) {
          const uint8_t op = isa.plain[Uniform(rng, 0, static_cast<uint32_t>(std::min<size_t>(isa.plain.size(), 20) - 1))];
          body.push_back(writer.Operands(op, isa.ops[op].length, 0));
        }
        body.push_back(writer.Call(1));
        body.push_back(writer.Operands(static_cast<uint8_t>(isa.interrupt_return), 1, 0));
        for (Ins& ins : body) {
          if (ins.opcode == isa.call)
            PutWord(ins.bytes, static_cast<size_t>(ins.field), function_address[0], be);
          else if (ins.field == -1)
            PutWord(ins.bytes, 1, ram & 0xFFFF, be);
          if (at + ins.bytes.size() > table) break;
          std::copy(ins.bytes.begin(), ins.bytes.end(), image.begin() + at);
          std::fill(code.begin() + at, code.begin() + at + static_cast<int64_t>(ins.bytes.size()), 1);
          at += static_cast<uint32_t>(ins.bytes.size());
          ++corpus.starts[ins.opcode];
        }
      }
      vectors.insert(vectors.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(vectors.size())), function_address[0]);
      for (size_t v = 0; v < vectors.size(); ++v) {
        std::vector<uint8_t> word(2);
        PutWord(word, 0, vectors[v] & 0xFFFF, be);
        image[table + 2 * v] = word[0];
        image[table + 2 * v + 1] = word[1];
      }
    }
    return Piece{std::move(image), std::move(code), function_address[0]};
  };
  for (int32_t image_index = 0; image_index < options.images; ++image_index) {
    const uint32_t size = options.image_size;
    if (options.banks < 2) {
      const uint32_t base = Uniform(rng, 0, (0x10000 - size) / 0x1000) * 0x1000;
      Piece piece = build(size, base, base >= 0x800 ? 0 : base + size, options.handlers > 0);
      corpus.images.push_back(std::move(piece.image));
      corpus.code.push_back(std::move(piece.code));
      corpus.load_addresses.push_back(base);
      corpus.entries.push_back(piece.entry);
      corpus.bank_addresses.emplace_back();
      continue;
    }
    // The first bank at the load address, every other one at the window
    // right after it; or, with the last bank fixed, that one right after the
    // window, every other one in the window at the load address.
    const uint32_t bank = size / static_cast<uint32_t>(options.banks);
    const uint32_t base = Uniform(rng, 0, (0x10000 - 2 * bank - 0x800) / 0x1000) * 0x1000;
    std::vector<uint8_t> image, code;
    std::vector<uint32_t> addresses;
    uint32_t entry = 0;
    for (int32_t b = 0; b < options.banks; ++b) {
      const bool fixed = options.fixed_last ? b == options.banks - 1 : b == 0;
      // The upper of the two windows: the switched one, or the fixed last bank.
      const bool upper = options.fixed_last ? fixed : !fixed;
      const uint32_t at = upper ? base + bank : base;
      Piece piece = build(bank, at, base + 2 * bank, false);
      if (fixed) entry = piece.entry;
      image.insert(image.end(), piece.image.begin(), piece.image.end());
      code.insert(code.end(), piece.code.begin(), piece.code.end());
      addresses.push_back(at);
    }
    corpus.images.push_back(std::move(image));
    corpus.code.push_back(std::move(code));
    corpus.load_addresses.push_back(base);
    corpus.entries.push_back(entry);
    corpus.bank_addresses.push_back(std::move(addresses));
  }
  corpus.bank_size = options.banks >= 2 ? options.image_size / static_cast<uint32_t>(options.banks) : 0;
  return corpus;
}

// An opcode is official only if it occurs in some image; one that was defined but not placed
// cannot be learned from the corpus. Conditional and plain returns both get "ret".
TruthTable TruthOf(const Corpus& corpus) {
  TruthTable truth;
  for (int b = 0; b < 256; ++b) {
    const Opcode& op = corpus.isa.ops[static_cast<size_t>(b)];
    TruthOpcode& t = truth.opcodes[static_cast<size_t>(b)];
    t.official = op.used && corpus.starts[static_cast<size_t>(b)] > 0;
    t.length = op.length;
    if (op.prefix) {
      std::vector<int32_t> lengths;
      for (uint8_t l : op.second)
        if (l != 0 && std::find(lengths.begin(), lengths.end(), l) == lengths.end()) lengths.push_back(l);
      std::sort(lengths.begin(), lengths.end());
      // A prefix reports its shortest length here and all distinct ones in length_alt: second-byte
      // lengths 4, 2, 4, 3 give 2 and the list 2, 3, 4.
      t.length = lengths.empty() ? 2 : lengths[0];
      t.length_alt.assign(lengths.begin(), lengths.end());
    }
    switch (op.flow) {
      case FlowClass::kReturn: t.cf = "ret"; break;
      case FlowClass::kCall: t.cf = "call"; break;
      case FlowClass::kJump: t.cf = "jmp"; break;
      case FlowClass::kBranch: t.cf = "jcc"; break;
      case FlowClass::kNone: t.cf = "other"; break;
    }
  }
  return truth;
}

// Passes on each image with its entry point, but neither the load address nor the code array. The
// sample count is kept by hand and must grow with the vector.
std::unique_ptr<InductionContext> ContextOf(const Corpus& corpus) {
  auto context = CreateInductionContext();
  for (size_t i = 0; i < corpus.images.size(); ++i) {
    auto sample = std::make_unique<RomSample>();
    sample->data = corpus.images[i];
    sample->file_size = sample->data.size();
    sample->payload_size = sample->data.size();
    SetText(sample->path, "generated_%zu.bin", i);
    SetText(sample->format_name, "Raw");
    sample->entry_points[0] = corpus.entries[i];
    sample->entry_count = 1;
    CountPayloadBytes(*sample);
    context->samples.push_back(std::move(sample));
    ++context->sample_count;
  }
  return context;
}

}  // namespace gen
