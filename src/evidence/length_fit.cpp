#include "evidence/length_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace evidence {

namespace {

// Dirichlet-multinomial prior weight per symbol: the usual non-informative
// choice for an adaptive byte code.
constexpr double kAlpha = 0.5;
// A first byte (or prefix pair) needs this many starts before its length is
// worth a move: fewer cannot outweigh the noise of the distributions.
constexpr int64_t kMinStarts = 4;
// Passes of the coordinate ascent; the fit usually settles in three or four.
constexpr int32_t kMaxPasses = 12;
// Cost in bits of stating one second-byte length of a prefix: a prefix must
// pay for the table it introduces.
constexpr double kPairBits = 1.585;

// A one-byte opcode is tried as a prefix only with this many starts: the
// second-byte table needs several observations per entry.
constexpr int64_t kMinPrefixStarts = 16;
// A one-byte opcode is a prefix candidate only when the bytes after it are
// distributed unlike opcodes in general by at least this many bits: an
// ordinary opcode is followed by any opcode, a prefix by its own table.
constexpr double kPrefixDivergence = 2.0;
// Bits a prefix must save beyond its table before it is believed.
constexpr double kPrefixBits = 32.0;
// Rounds of prefix trials, each followed by a plain refit.
constexpr int32_t kPrefixRounds = 0;

// Roles: the opcode byte (also the second byte of a prefixed instruction,
// which is an opcode of the prefix's own table), and operand byte j of a
// k-byte instruction.
constexpr int kOpRole = 0;
constexpr int kRoles = 7;

constexpr int OperandRole(int k, int j) { return 1 + (k - 2) * (k - 1) / 2 + (j - 1); }

class Fitter {
 public:
  Fitter(const std::vector<Span>& spans, const LengthModel& start, bool prefixes)
      : model_(start), trial_(start), prefixes_(prefixes) {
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
    uint32_t i = 0;
    while (i < buf_.size()) i = Assign(model_, i, [this](uint32_t q, int r) { role_[q] = static_cast<uint8_t>(r); });
    for (auto& row : counts_) row.fill(0);
    totals_.fill(0);
    for (uint32_t q = 0; q < buf_.size(); ++q) {
      ++counts_[role_[q]][buf_[q]];
      ++totals_[role_[q]];
    }
    for (auto& row : delta_) row.fill(0);
  }

  LengthFit Run() {
    LengthFit fit;
    Settle(fit.passes);
    // Prefixes are tried once the plain lengths have settled: from an
    // unsettled state, a second-byte table can absorb errors of its neighbours.
    for (int32_t round = 0; prefixes_ && round < kPrefixRounds; ++round) {
      if (!PrefixTrials()) break;
      Settle(fit.passes);
    }
    fit.model = model_;
    for (int x = 0; x < 256; ++x) fit.gain[static_cast<size_t>(x)] = Margin(static_cast<uint8_t>(x));
    fit.total_bits = TotalBits();
    return fit;
  }

 private:
  // Assigns the roles of the instruction at i under m through put(q, role);
  // returns the next start.
  template <class Put>
  uint32_t Assign(const LengthModel& m, uint32_t i, Put&& put) const {
    const uint32_t lim = limit_[i];
    const int k = m.At(&buf_[i], lim - i);
    const bool prefixed = m.prefix[buf_[i]];
    put(i, kOpRole);
    for (int j = 1; j < k && i + static_cast<uint32_t>(j) < lim; ++j)
      put(i + static_cast<uint32_t>(j), prefixed && j == 1 ? kOpRole : OperandRole(k, j));
    return std::min(lim, i + static_cast<uint32_t>(k));
  }

  // Calls region(pos) for every position whose decoding changes when trial_
  // replaces model_, grouped by the starts affected(i) selects.
  template <class Affected, class Put>
  void Redecode(uint8_t first, Affected&& affected, Put&& put) const {
    uint32_t covered = 0;
    for (uint32_t i : occ_[first]) {
      if (i < covered || role_[i] != kOpRole || !affected(i)) continue;
      uint32_t pos = i;
      const uint32_t lim = limit_[i];
      do {
        pos = Assign(trial_, pos, put);
      } while (pos < lim && !(role_[pos] == kOpRole && !affected(pos)));
      covered = pos;
    }
  }


  // Bits the counts change by when delta_ is added (delta_ is cleared).
  double TakeDelta() {
    double nats = 0.0;
    std::array<int64_t, kRoles> role_delta{};
    for (uint32_t cell : touched_) {
      const int r = static_cast<int>(cell >> 8);
      const int b = static_cast<int>(cell & 255);
      const int64_t d = delta_[r][b];
      if (d == 0) continue;
      const int64_t n = counts_[r][b];
      nats -= symbol_lg_[static_cast<size_t>(n + d)] - symbol_lg_[static_cast<size_t>(n)];
      role_delta[r] += d;
      delta_[r][b] = 0;
    }
    touched_.clear();
    for (int r = 0; r < kRoles; ++r) {
      if (role_delta[r] == 0) continue;
      const int64_t n = totals_[r];
      nats += role_lg_[static_cast<size_t>(n + role_delta[r])] - role_lg_[static_cast<size_t>(n)];
    }
    return nats / std::numbers::ln2;
  }

  template <class Affected>
  double Evaluate(uint8_t first, Affected&& affected) {
    Redecode(first, affected, [this](uint32_t q, int r) {
      const int old = role_[q];
      if (old == r) return;
      const uint8_t b = buf_[q];
      if (delta_[old][b] == 0) touched_.push_back(static_cast<uint32_t>(old << 8 | b));
      --delta_[old][b];
      if (delta_[r][b] == 0) touched_.push_back(static_cast<uint32_t>(r << 8 | b));
      ++delta_[r][b];
    });
    return TakeDelta();
  }

  template <class Affected>
  void Apply(uint8_t first, Affected&& affected) {
    std::vector<std::pair<uint32_t, uint8_t>> changes;
    Redecode(first, affected, [&](uint32_t q, int r) { changes.emplace_back(q, static_cast<uint8_t>(r)); });
    for (const auto& [q, r] : changes) {
      const uint8_t b = buf_[q];
      --counts_[role_[q]][b];
      --totals_[role_[q]];
      role_[q] = r;
      ++counts_[r][b];
      ++totals_[r];
    }
    Commit(first);
  }

  // Copies trial_'s entries for first byte x into model_.
  void Commit(uint8_t x) {
    model_.prefix[x] = trial_.prefix[x];
    model_.length[x] = trial_.length[x];
    model_.prefix_length[x] = trial_.prefix_length[x];
  }

  int64_t StartsOf(uint8_t x) const {
    int64_t n = 0;
    for (uint32_t i : occ_[x]) n += role_[i] == kOpRole;
    return n;
  }

  // Distinct second bytes after starts of p, with their counts.
  std::array<int64_t, 256> PairCounts(uint8_t p) const {
    std::array<int64_t, 256> n{};
    for (uint32_t i : occ_[p])
      if (role_[i] == kOpRole && i + 1 < limit_[i]) ++n[buf_[i + 1]];
    return n;
  }

  // Best other length for first byte x (0 when none saves bits) and its delta in bits.
  std::pair<int, double> BestMove(uint8_t x) {
    const auto starts_x = [&](uint32_t i) { return buf_[i] == x; };
    double best_delta = 0.0;
    int best_length = 0;
    const bool was_prefix = model_.prefix[x];
    for (int l = 1; l <= kMaxLength; ++l) {
      if (!was_prefix && model_.length[x] == l) continue;
      trial_.prefix[x] = false;
      trial_.length[x] = static_cast<uint8_t>(l);
      const double d = Evaluate(x, starts_x);
      if (d < best_delta) {
        best_delta = d;
        best_length = l;
      }
    }
    trial_.prefix[x] = model_.prefix[x];
    trial_.length[x] = model_.length[x];
    return {best_length, best_delta};
  }

  // Sets x to length l (no longer a prefix) and re-decodes.
  void SetLength(uint8_t x, int l) {
    trial_.prefix[x] = false;
    trial_.length[x] = static_cast<uint8_t>(l);
    Apply(x, [&](uint32_t i) { return buf_[i] == x; });
  }

  void Settle(int32_t& passes) {
    for (int32_t p = 0; p < kMaxPasses; ++p, ++passes)
      if (!Pass()) break;
  }

  // Kullback-Leibler divergence, in bits, of the bytes after starts of x from
  // the opcode distribution.
  double NextByteDivergence(uint8_t x) const {
    const auto next = PairCounts(x);
    double n = 0.0;
    for (int64_t c : next) n += static_cast<double>(c);
    if (n == 0.0) return 0.0;
    const double ops = static_cast<double>(totals_[kOpRole]);
    double bits = 0.0;
    for (int y = 0; y < 256; ++y) {
      if (next[static_cast<size_t>(y)] == 0) continue;
      const double p = static_cast<double>(next[static_cast<size_t>(y)]) / n;
      const double q = (static_cast<double>(counts_[kOpRole][static_cast<size_t>(y)]) + kAlpha) / (ops + 256 * kAlpha);
      bits += p * std::log2(p / q);
    }
    return bits;
  }

  bool PrefixTrials() {
    std::vector<std::pair<int64_t, int>> order;
    for (int x = 0; x < 256; ++x) {
      const int64_t n = StartsOf(static_cast<uint8_t>(x));
      if (n >= kMinPrefixStarts && !model_.prefix[x] && model_.length[x] == 1 && !model_.pinned[x] &&
          NextByteDivergence(static_cast<uint8_t>(x)) >= kPrefixDivergence)
        order.emplace_back(-n, x);
    }
    std::sort(order.begin(), order.end());
    bool any = false;
    for (const auto& [neg, x] : order) any |= TryPrefix(static_cast<uint8_t>(x));
    return any;
  }

  bool Pass() {
    std::vector<std::pair<int64_t, int>> order;
    for (int x = 0; x < 256; ++x) {
      const int64_t n = StartsOf(static_cast<uint8_t>(x));
      if (n >= kMinStarts && !model_.pinned[static_cast<size_t>(x)]) order.emplace_back(-n, x);
    }
    std::sort(order.begin(), order.end());
    bool changed = false;
    for (const auto& [neg, xi] : order) {
      const uint8_t x = static_cast<uint8_t>(xi);
      const auto [length, delta] = BestMove(x);
      if (length != 0) {
        SetLength(x, length);
        changed = true;
      }
      if (model_.prefix[x]) changed |= PairPass(x) < 0.0;
    }
    return changed;
  }

  // Makes the one-byte opcode x a prefix when its second-byte lengths, fitted
  // in turn, save more bits than their table costs; otherwise leaves all as it was.
  bool TryPrefix(uint8_t x) {
    const uint8_t plain_length = model_.length[x];
    // Same segmentation as before: the second byte was an opcode already.
    model_.MakePrefix(x);
    trial_.MakePrefix(x);
    const auto pairs = PairCounts(x);
    const double table_bits =
        kPairBits * static_cast<double>(std::count_if(pairs.begin(), pairs.end(), [](int64_t c) { return c >= kMinStarts; }));
    if (PairPass(x) + table_bits + kPrefixBits < 0.0) return true;
    SetLength(x, plain_length);
    return false;
  }

  // Coordinate ascent over the second bytes of prefix p; returns the bits it saved (<= 0).
  double PairPass(uint8_t p) {
    const auto pairs = PairCounts(p);
    double saved = 0.0;
    for (int y = 0; y < 256; ++y) {
      if (pairs[static_cast<size_t>(y)] < kMinStarts) continue;
      const auto starts_py = [&](uint32_t i) { return buf_[i] == p && i + 1 < limit_[i] && buf_[i + 1] == y; };
      double best_delta = 0.0;
      int best_len = 0;
      for (int l = 2; l <= kMaxLength; ++l) {
        if (model_.prefix_length[p][static_cast<size_t>(y)] == l) continue;
        trial_.prefix_length[p][static_cast<size_t>(y)] = static_cast<uint8_t>(l);
        const double d = Evaluate(p, starts_py);
        if (d < best_delta) {
          best_delta = d;
          best_len = l;
        }
      }
      trial_.prefix_length[p][static_cast<size_t>(y)] = model_.prefix_length[p][static_cast<size_t>(y)];
      if (best_len != 0) {
        trial_.prefix_length[p][static_cast<size_t>(y)] = static_cast<uint8_t>(best_len);
        Apply(p, starts_py);
        saved += best_delta;
      }
    }
    return saved;
  }

  // Bits the current choice for x saves over its best alternative.
  double Margin(uint8_t x) {
    if (StartsOf(x) < kMinStarts) return 0.0;
    double best_other = 1e300;
    const auto starts_x = [&](uint32_t i) { return buf_[i] == x; };
    for (int l = 1; l <= kMaxLength; ++l) {
      if (!model_.prefix[x] && model_.length[x] == l) continue;
      trial_.prefix[x] = false;
      trial_.length[x] = static_cast<uint8_t>(l);
      best_other = std::min(best_other, Evaluate(x, starts_x));
    }
    trial_.prefix[x] = model_.prefix[x];
    trial_.length[x] = model_.length[x];
    return best_other;
  }

  double TotalBits() const {
    double nats = 0.0;
    for (int r = 0; r < kRoles; ++r) {
      nats += role_lg_[static_cast<size_t>(totals_[r])] - role_lg_[0];
      for (int b = 0; b < 256; ++b) nats -= symbol_lg_[static_cast<size_t>(counts_[r][b])] - symbol_lg_[0];
    }
    return nats / std::numbers::ln2;
  }

  LengthModel model_;
  LengthModel trial_;  // equal to model_ but for the move under evaluation
  bool prefixes_;
  std::vector<uint8_t> buf_;
  std::vector<uint32_t> limit_;
  std::vector<uint8_t> role_;
  std::array<std::vector<uint32_t>, 256> occ_;
  std::array<std::array<int64_t, 256>, kRoles> counts_{};
  std::array<int64_t, kRoles> totals_{};
  std::array<std::array<int64_t, 256>, kRoles> delta_{};
  std::vector<uint32_t> touched_;
  std::vector<double> symbol_lg_;  // lgamma(n + alpha)
  std::vector<double> role_lg_;    // lgamma(n + 256 alpha)
};

}  // namespace

LengthFit FitLengths(const std::vector<Span>& spans, const LengthModel& start, bool prefixes) {
  Fitter fitter(spans, start, prefixes);
  return fitter.Run();
}

}  // namespace evidence
