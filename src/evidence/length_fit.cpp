#include "evidence/length_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace evidence {

namespace {

// Dirichlet-multinomial prior weight per symbol: the usual non-informative
// choice for an adaptive byte code.
constexpr double kAlpha = 0.5;
// A first byte needs this many starts before its length is
// worth a move: fewer cannot outweigh the noise of the distributions.
constexpr int64_t kMinStarts = 4;
// Passes of the coordinate ascent; the fit usually settles in three or four.
constexpr int32_t kMaxPasses = 12;
// A first byte needs this many starts before it is tried as a prefix: its
// second bytes must recur often enough for their lengths to be fitted.
constexpr int64_t kMinPrefixStarts = 32;
// What a prefix must save over its best plain length: a fixed part, and a
// part per table entry fitted (an entry takes one of three values).
constexpr double kPrefixBits = 16.0;
constexpr double kEntryBits = 8.0;
// A kick of the iterated search gives this many first bytes random lengths,
// drawn among those common enough to weigh (at least one byte in
// kFrequentShare). The generator's seed is fixed: the same input gives the
// same fit.
constexpr int32_t kKickSize = 16;
constexpr int64_t kFrequentShare = 512;
constexpr uint32_t kKickSeed = 1;
// A shortening (see ShortenedLengths) must save this many bits: a clear
// gain, as kClearGain is for the engine.
constexpr double kShortenBits = 8.0;

// Roles: the opcode byte, operand byte j of a k-byte instruction, and the
// second byte of a prefixed instruction (the opcode of the prefix's own table).
constexpr int kOpRole = 0;
constexpr int kSecondRole = 7;
constexpr int kRoles = 8;
// Conditioned roles: an opcode byte is coded in the context of the first byte
// of the instruction before it (or of none, at a span's start), an operand
// byte by its opcode and position, a prefix's second byte by the prefix.
constexpr int kNoContext = 256;
constexpr int kFirstOperandRole = kNoContext + 1;
constexpr int kFirstSecondRole = kFirstOperandRole + 256 * (kMaxLength - 1);
constexpr int kAllRoles = kFirstSecondRole + 256;

// Operand byte j of a k-byte instruction. With shared roles, the longest
// instructions' first operand byte shares the 2-byte role and the rest share
// the 3-byte roles, so that no role is theirs alone.
constexpr int OperandRole(int k, int j, bool shared) {
  if (shared && k == kMaxLength) return j == 1 ? OperandRole(2, 1, false) : OperandRole(k - 1, j - 1, false);
  return 1 + (k - 2) * (k - 1) / 2 + (j - 1);
}

class Fitter {
 public:
  Fitter(const std::vector<Span>& spans, const LengthModel& start, bool try_prefixes, bool shorter_only = false)
      : model_(start), trial_(start), try_prefixes_(try_prefixes), shorter_only_(shorter_only),
        conditioned_(start.conditioned_roles),
        counts_(RoleCount()), totals_(RoleCount(), 0), delta_(RoleCount()), role_delta_(RoleCount(), 0) {
    size_t total = 0;
    for (const Span& s : spans) total += s.size;
    buf_.reserve(total);
    limit_.reserve(total);
    for (const Span& s : spans) {
      const uint32_t end = static_cast<uint32_t>(buf_.size() + s.size);
      buf_.insert(buf_.end(), s.bytes, s.bytes + s.size);
      limit_.insert(limit_.end(), s.size, end);
    }
    for (uint32_t i = 0; i < buf_.size(); ++i) occ_[buf_[i]].push_back(i);
    role_.assign(buf_.size(), 0);
    // Log-gamma of every count the fit can meet, for the symbol and role terms.
    symbol_lg_.resize(buf_.size() + 2);
    role_lg_.resize(buf_.size() + 2);
    for (size_t n = 0; n < symbol_lg_.size(); ++n) {
      symbol_lg_[n] = std::lgamma(static_cast<double>(n) + kAlpha);
      role_lg_[n] = std::lgamma(static_cast<double>(n) + 256 * kAlpha);
    }
    for (uint32_t i = 0, prev = 0; i < buf_.size();) {
      const int context = i == 0 || limit_[prev] != limit_[i] ? kNoContext : buf_[prev];
      const uint32_t next = Assign(model_, i, context, [this](uint32_t q, int r) { role_[q] = static_cast<uint16_t>(r); });
      prev = i;
      i = next;
    }
    for (auto& row : counts_) row.fill(0);
    for (uint32_t q = 0; q < buf_.size(); ++q) Count(q, +1);
    for (auto& row : delta_) row.fill(0);
  }

  LengthFit Run() {
    LengthFit fit;
    for (fit.passes = 0; fit.passes < kMaxPasses; ++fit.passes) {
      bool changed = Pass();
      // Prefixes are tried once the plain lengths have settled: a table
      // started from unsettled lengths fits the noise of the moment.
      if (!changed && try_prefixes_) changed = PrefixPass();
      if (!changed) break;
    }
    fit.model = model_;
    fit.total_bits = TotalBits();
    return fit;
  }

  // Bits the current choice for every first byte saves over its best alternative.
  std::array<double, 256> Gains() {
    std::array<double, 256> gain{};
    for (int x = 0; x < 256; ++x) gain[static_cast<size_t>(x)] = Margin(static_cast<uint8_t>(x));
    return gain;
  }

 private:
  int RoleCount() const { return conditioned_ ? kAllRoles : kRoles; }
  bool IsOp(int r) const { return conditioned_ ? r < kFirstOperandRole : r == kOpRole; }
  // The opcode context the current decoding gives the start i.
  int ContextOf(uint32_t i) const { return conditioned_ ? role_[i] : kNoContext; }

  // Assigns the roles of the instruction at i, whose opcode context is
  // context, under m through put(q, role); returns the next start.
  template <class Put>
  uint32_t Assign(const LengthModel& m, uint32_t i, int context, Put&& put) const {
    const uint32_t lim = limit_[i];
    const uint8_t x = buf_[i];
    const int k = m.At(&buf_[i], lim - i);
    put(i, conditioned_ ? context : kOpRole);
    // After a prefix, the second byte selects the instruction and the rest
    // are the operands of an instruction one byte shorter.
    const int first_operand = m.IsPrefix(x) ? 2 : 1;
    if (first_operand == 2 && i + 1 < lim) put(i + 1, conditioned_ ? kFirstSecondRole + x : kSecondRole);
    const int inner = k - first_operand + 1;
    for (int j = first_operand; j < k && i + static_cast<uint32_t>(j) < lim; ++j)
      put(i + static_cast<uint32_t>(j), conditioned_ ? kFirstOperandRole + x * (kMaxLength - 1) + (j - 1)
                                                     : OperandRole(inner, j - first_operand + 1, m.shared_roles));
    return std::min(lim, i + static_cast<uint32_t>(k));
  }

  // Adds byte q to (sign +1) or removes it from (-1) its role's counts.
  void Count(uint32_t q, int sign) {
    counts_[role_[q]][buf_[q]] += sign;
    totals_[role_[q]] += sign;
  }

  // Records in delta_ that byte q moves from role old to role r. Runs once
  // per re-decoded byte of every trial move: inlined into the decoding loop.
  [[gnu::always_inline]] void Move(uint32_t q, int old, int r) {
    if (old == r) return;
    const uint8_t b = buf_[q];
    auto& from = delta_[static_cast<size_t>(old)][b];
    if (from == 0) touched_.push_back(static_cast<uint32_t>(old << 8 | b));
    --from;
    auto& to = delta_[static_cast<size_t>(r)][b];
    if (to == 0) touched_.push_back(static_cast<uint32_t>(r << 8 | b));
    ++to;
  }

  // Calls put(pos, role) for every position whose decoding changes when
  // trial_ replaces model_, re-decoding from each start in occ that
  // affected(i) selects until the decoding meets an unaffected old start.
  template <class Affected, class Put>
  void Redecode(const std::vector<uint32_t>& occ, Affected&& affected, Put&& put) const {
    uint32_t covered = 0;
    for (uint32_t i : occ) {
      if (i < covered || !IsOp(role_[i]) || !affected(i)) continue;
      uint32_t pos = i;
      int context = ContextOf(i);
      const uint32_t lim = limit_[i];
      do {
        const uint32_t at = pos;
        pos = Assign(trial_, pos, context, put);
        context = buf_[at];
      } while (pos < lim && !(IsOp(role_[pos]) && !affected(pos)));
      // Where the decodings meet, the old start may now follow another opcode.
      if (conditioned_ && pos < lim) put(pos, context);
      covered = pos;
    }
  }

  // Bits the counts change by when delta_ is added (delta_ is cleared).
  double TakeDelta() {
    double nats = 0.0;
    std::vector<int64_t>& role_delta = role_delta_;
    for (uint32_t cell : touched_) {
      const int r = static_cast<int>(cell >> 8);
      const int b = static_cast<int>(cell & 255);
      const int64_t d = delta_[r][b];
      if (d == 0) continue;
      const int64_t n = counts_[r][b];
      nats -= symbol_lg_[static_cast<size_t>(n + d)] - symbol_lg_[static_cast<size_t>(n)];
      if (role_delta[r] == 0) touched_roles_.push_back(r);
      role_delta[r] += d;
      delta_[r][b] = 0;
    }
    touched_.clear();
    for (int r : touched_roles_) {
      if (role_delta[r] == 0) continue;
      const int64_t n = totals_[r];
      nats += role_lg_[static_cast<size_t>(n + role_delta[r])] - role_lg_[static_cast<size_t>(n)];
      role_delta[r] = 0;
    }
    touched_roles_.clear();
    return nats / std::numbers::ln2;
  }

  // Bits the move from model_ to trial_ at the selected starts saves (< 0) or costs.
  template <class Affected>
  double Evaluate(const std::vector<uint32_t>& occ, Affected&& affected) {
    Redecode(occ, affected, [this](uint32_t q, int r) { Move(q, role_[q], r); });
    return TakeDelta();
  }

  // Makes the move of first byte x from model_ to trial_; returns its bits.
  template <class Affected>
  double Apply(uint8_t x, const std::vector<uint32_t>& occ, Affected&& affected) {
    std::vector<std::pair<uint32_t, uint16_t>> changes;
    Redecode(occ, affected, [&](uint32_t q, int r) { changes.emplace_back(q, static_cast<uint16_t>(r)); });
    for (const auto& [q, r] : changes) Move(q, role_[q], r);
    const double bits = TakeDelta();
    for (const auto& [q, r] : changes) {
      Count(q, -1);
      role_[q] = r;
      Count(q, +1);
    }
    model_.length[x] = trial_.length[x];
    model_.prefixed[x] = trial_.prefixed[x];
    return bits;
  }

  auto StartsOf(uint8_t x) const {
    return [this, x](uint32_t i) { return buf_[i] == x; };
  }

  // Starts of prefix x followed by second byte y.
  auto StartsOf(uint8_t x, uint8_t y) const {
    return [this, x, y](uint32_t i) { return buf_[i] == x && i + 1 < limit_[i] && buf_[i + 1] == y; };
  }

  int64_t CountStarts(uint8_t x) const {
    int64_t n = 0;
    for (uint32_t i : occ_[x]) n += IsOp(role_[i]);
    return n;
  }

  // Best other plain length for first byte x (0 when none saves bits) and
  // its bits; for a prefix, the plain length that replaces the prefix best.
  std::pair<int, double> BestMove(uint8_t x) {
    double best_delta = 0.0;
    int best_length = 0;
    trial_.prefixed[x].clear();
    // Shorter only: a plain opcode may take any shorter length, a prefix
    // that of a one-byte opcode.
    const int longest = !shorter_only_ ? kMaxLength : model_.IsPrefix(x) ? 1 : model_.length[x] - 1;
    for (int l = 1; l <= longest; ++l) {
      if (model_.length[x] == l && !model_.IsPrefix(x)) continue;
      trial_.length[x] = static_cast<uint8_t>(l);
      const double d = Evaluate(occ_[x], StartsOf(x));
      if (best_length == 0 || d < best_delta) {
        best_delta = d;
        best_length = l;
      }
    }
    trial_.length[x] = model_.length[x];
    trial_.prefixed[x] = model_.prefixed[x];
    return {best_length, best_delta};
  }

  // Sets x to plain length l and re-decodes.
  void SetLength(uint8_t x, int l) {
    trial_.prefixed[x].clear();
    trial_.length[x] = static_cast<uint8_t>(l);
    Apply(x, occ_[x], StartsOf(x));
  }

  // Starts of prefix x, by second byte.
  std::vector<std::vector<uint32_t>> BySecond(uint8_t x) const {
    std::vector<std::vector<uint32_t>> by(256);
    for (uint32_t i : occ_[x])
      if (IsOp(role_[i]) && i + 1 < limit_[i]) by[buf_[i + 1]].push_back(i);
    return by;
  }

  // Fits the total length per second byte of prefix x, each entry with
  // enough starts by an exact move; returns the bits saved (<= 0) and sets
  // entries to the number of entries fitted.
  double FitTable(uint8_t x, int32_t& entries) {
    const auto by = BySecond(x);
    double bits = 0.0;
    entries = 0;
    for (int y = 0; y < 256; ++y) {
      const auto& occ = by[static_cast<size_t>(y)];
      if (static_cast<int64_t>(occ.size()) < kMinStarts) continue;
      ++entries;
      const auto starts = StartsOf(x, static_cast<uint8_t>(y));
      auto& entry = trial_.prefixed[x][static_cast<size_t>(y)];
      const uint8_t old = entry;
      double best_delta = 0.0;
      uint8_t best = old;
      for (int l = 2; l <= kMaxLength; ++l) {
        if (l == old) continue;
        entry = static_cast<uint8_t>(l);
        const double d = Evaluate(occ, starts);
        if (d < best_delta) {
          best_delta = d;
          best = static_cast<uint8_t>(l);
        }
      }
      entry = best;
      if (best != old) bits += Apply(x, occ, starts);
    }
    SetCommonLength(x);
    return bits;
  }

  // A prefix's length: the most common total length of its starts.
  void SetCommonLength(uint8_t x) {
    std::array<int64_t, kMaxLength + 1> n{};
    for (uint32_t i : occ_[x])
      if (IsOp(role_[i]) && i + 1 < limit_[i]) ++n[model_.prefixed[x][buf_[i + 1]]];
    const auto most = std::max_element(n.begin() + 2, n.end()) - n.begin();
    model_.length[x] = trial_.length[x] = static_cast<uint8_t>(most);
  }

  // Bits prefix x's table saves over the best table that segments as a
  // plain length would (one length for every second byte, or each second
  // byte read as an instruction of its own). Those tables code the byte
  // after x apart and nothing more: what a prefix saves over them is what
  // its lengths by second byte explain, not the first operand of x (or the
  // letter after a letter of text) coded on its own.
  double OverPlain(uint8_t x) {
    trial_.prefixed[x] = model_.FollowTable();
    double best = Evaluate(occ_[x], StartsOf(x));
    for (int l = 2; l <= kMaxLength; ++l) {
      trial_.prefixed[x].assign(256, static_cast<uint8_t>(l));
      best = std::min(best, Evaluate(occ_[x], StartsOf(x)));
    }
    trial_.prefixed[x] = model_.prefixed[x];
    return best;
  }

  // Bits a prefix must save over the plain length it replaces: a table of
  // entries parameters must pay for itself, so that noise in the second
  // bytes cannot make a byte a prefix.
  static double PrefixCost(int32_t entries) { return kPrefixBits + kEntryBits * entries; }

  // Tries first byte x as a prefix, its table started from one more than
  // the current length of each second byte; keeps it when it saves more than
  // its cost.
  bool TryPrefix(uint8_t x) {
    const uint8_t plain = model_.length[x];
    trial_.prefixed[x] = model_.FollowTable();
    double bits = Apply(x, occ_[x], StartsOf(x));
    int32_t entries = 0;
    bits += FitTable(x, entries);
    if (entries > 0 && std::min(-bits, OverPlain(x)) > PrefixCost(entries)) return true;
    SetLength(x, plain);
    return false;
  }

  bool Pass() {
    std::vector<std::pair<int64_t, int>> order;
    for (int x = 0; x < 256; ++x) {
      const int64_t n = CountStarts(static_cast<uint8_t>(x));
      if (n >= kMinStarts && !model_.pinned[static_cast<size_t>(x)]) order.emplace_back(-n, x);
    }
    std::sort(order.begin(), order.end());
    bool changed = false;
    for (const auto& [neg, xi] : order) {
      const uint8_t x = static_cast<uint8_t>(xi);
      if (model_.IsPrefix(x) && !shorter_only_) {
        int32_t entries = 0;
        changed = FitTable(x, entries) < 0.0 || changed;
      }
      const auto [length, delta] = BestMove(x);
      const bool better = shorter_only_ ? delta < -kShortenBits
                                        : delta < 0.0 || (model_.IsPrefix(x) && OverPlain(x) < 0.0);
      if (length != 0 && better) {
        SetLength(x, length);
        changed = true;
      }
    }
    return changed;
  }

  // Tries every frequent plain first byte as a prefix, most frequent first.
  bool PrefixPass() {
    std::vector<std::pair<int64_t, int>> order;
    for (int x = 0; x < 256; ++x) {
      const int64_t n = CountStarts(static_cast<uint8_t>(x));
      if (n >= kMinPrefixStarts && !model_.pinned[static_cast<size_t>(x)] && !model_.IsPrefix(static_cast<uint8_t>(x)))
        order.emplace_back(-n, x);
    }
    std::sort(order.begin(), order.end());
    bool changed = false;
    for (const auto& [neg, x] : order) changed = TryPrefix(static_cast<uint8_t>(x)) || changed;
    return changed;
  }

  // Bits the current choice for x saves over its best alternative.
  double Margin(uint8_t x) {
    if (CountStarts(x) < kMinStarts) return 0.0;
    const double plain = BestMove(x).second;
    return model_.IsPrefix(x) ? std::min(plain, OverPlain(x)) : plain;
  }

  double TotalBits() const {
    double nats = 0.0;
    for (int r = 0; r < RoleCount(); ++r) {
      nats += role_lg_[static_cast<size_t>(totals_[r])] - role_lg_[0];
      for (int b = 0; b < 256; ++b) nats -= symbol_lg_[static_cast<size_t>(counts_[r][b])] - symbol_lg_[0];
    }
    return nats / std::numbers::ln2;
  }

  LengthModel model_;
  LengthModel trial_;  // equal to model_ but for the move under evaluation
  bool try_prefixes_ = false;
  bool shorter_only_ = false;  // moves to shorter lengths only (see ShortenedLengths)
  bool conditioned_ = false;  // the roles of the model's conditioned_roles
  std::vector<uint8_t> buf_;
  std::vector<uint32_t> limit_;
  std::vector<uint16_t> role_;  // per byte of buf_: its role in the current decoding
  std::array<std::vector<uint32_t>, 256> occ_;
  // Counts fit 32 bits (the spans are bounded far below); the conditioned
  // roles' table is large, and half the size is half the cache misses.
  std::vector<std::array<int32_t, 256>> counts_;
  std::vector<int64_t> totals_;
  std::vector<std::array<int32_t, 256>> delta_;
  std::vector<int64_t> role_delta_;  // per role, while TakeDelta runs
  std::vector<int> touched_roles_;
  std::vector<uint32_t> touched_;
  std::vector<double> symbol_lg_;  // lgamma(n + alpha)
  std::vector<double> role_lg_;    // lgamma(n + 256 alpha)
};

}  // namespace

LengthFit FitLengths(const std::vector<Span>& spans, const LengthModel& start, bool try_prefixes, int32_t kicks) {
  LengthFit best = Fitter(spans, start, try_prefixes).Run();
  if (kicks <= 0) return best;
  std::array<int64_t, 256> seen{};
  int64_t total = 0;
  for (const Span& s : spans)
    for (uint32_t i = 0; i < s.size; ++i) ++seen[s.bytes[i]];
  for (int64_t n : seen) total += n;
  std::vector<uint8_t> frequent;
  for (int x = 0; x < 256; ++x)
    if (seen[static_cast<size_t>(x)] > 0 && seen[static_cast<size_t>(x)] * kFrequentShare >= total &&
        !start.pinned[static_cast<size_t>(x)])
      frequent.push_back(static_cast<uint8_t>(x));
  if (frequent.empty()) return best;
  std::mt19937 rng(kKickSeed);
  for (int32_t k = 0; k < kicks; ++k) {
    LengthModel kicked = best.model;
    for (int32_t j = 0; j < kKickSize; ++j) {
      const uint8_t x = frequent[rng() % frequent.size()];
      if (!kicked.IsPrefix(x)) kicked.length[x] = static_cast<uint8_t>(1 + rng() % kMaxLength);
    }
    LengthFit fit = Fitter(spans, kicked, try_prefixes).Run();
    if (fit.total_bits < best.total_bits) best = std::move(fit);
  }
  return best;
}

double AdaptiveCodeBits(const std::array<int64_t, 256>& counts) {
  double n = 0.0, nats = 0.0;
  for (int64_t c : counts) {
    n += static_cast<double>(c);
    nats -= std::lgamma(static_cast<double>(c) + kAlpha) - std::lgamma(kAlpha);
  }
  nats += std::lgamma(n + 256 * kAlpha) - std::lgamma(256 * kAlpha);
  return nats / std::numbers::ln2;
}

double AdaptiveCodeBitsAfter(const std::array<int64_t, 256>& base, int64_t base_total,
                             const std::vector<std::pair<uint8_t, int64_t>>& added) {
  double n = 0.0, nats = 0.0;
  for (const auto& [value, count] : added) {
    const double before = static_cast<double>(base[value]) + kAlpha;
    n += static_cast<double>(count);
    nats -= std::lgamma(before + static_cast<double>(count)) - std::lgamma(before);
  }
  const double total = static_cast<double>(base_total) + 256 * kAlpha;
  nats += std::lgamma(total + n) - std::lgamma(total);
  return nats / std::numbers::ln2;
}

LengthModel ShortenedLengths(const std::vector<Span>& spans, const LengthModel& model) {
  LengthModel start = model;
  start.conditioned_roles = true;
  LengthModel shortened = Fitter(spans, start, false, true).Run().model;
  shortened.conditioned_roles = model.conditioned_roles;
  return shortened;
}

std::array<double, 256> LengthGains(const std::vector<Span>& spans, const LengthModel& model) {
  Fitter fitter(spans, model, false);
  return fitter.Gains();
}

}  // namespace evidence
