#include "evidence/length_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

// Roles: the opcode byte, and operand byte j of a k-byte instruction.
constexpr int kOpRole = 0;
constexpr int kRoles = 7;

constexpr int OperandRole(int k, int j) { return 1 + (k - 2) * (k - 1) / 2 + (j - 1); }

class Fitter {
 public:
  Fitter(const std::vector<Span>& spans, const LengthModel& start) : model_(start), trial_(start) {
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
    for (fit.passes = 0; fit.passes < kMaxPasses; ++fit.passes)
      if (!Pass()) break;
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
    const int k = m.At(&buf_[i]);
    put(i, kOpRole);
    for (int j = 1; j < k && i + static_cast<uint32_t>(j) < lim; ++j) put(i + static_cast<uint32_t>(j), OperandRole(k, j));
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

  // Copies trial_'s length for first byte x into model_.
  void Commit(uint8_t x) { model_.length[x] = trial_.length[x]; }

  int64_t StartsOf(uint8_t x) const {
    int64_t n = 0;
    for (uint32_t i : occ_[x]) n += role_[i] == kOpRole;
    return n;
  }

  // Best other length for first byte x (0 when none saves bits) and its delta in bits.
  std::pair<int, double> BestMove(uint8_t x) {
    const auto starts_x = [&](uint32_t i) { return buf_[i] == x; };
    double best_delta = 0.0;
    int best_length = 0;
    for (int l = 1; l <= kMaxLength; ++l) {
      if (model_.length[x] == l) continue;
      trial_.length[x] = static_cast<uint8_t>(l);
      const double d = Evaluate(x, starts_x);
      if (d < best_delta) {
        best_delta = d;
        best_length = l;
      }
    }
    trial_.length[x] = model_.length[x];
    return {best_length, best_delta};
  }

  // Sets x to length l and re-decodes.
  void SetLength(uint8_t x, int l) {
    trial_.length[x] = static_cast<uint8_t>(l);
    Apply(x, [&](uint32_t i) { return buf_[i] == x; });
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
    }
    return changed;
  }

  // Bits the current choice for x saves over its best alternative.
  double Margin(uint8_t x) {
    if (StartsOf(x) < kMinStarts) return 0.0;
    double best_other = 1e300;
    const auto starts_x = [&](uint32_t i) { return buf_[i] == x; };
    for (int l = 1; l <= kMaxLength; ++l) {
      if (model_.length[x] == l) continue;
      trial_.length[x] = static_cast<uint8_t>(l);
      best_other = std::min(best_other, Evaluate(x, starts_x));
    }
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

LengthFit FitLengths(const std::vector<Span>& spans, const LengthModel& start) {
  Fitter fitter(spans, start);
  return fitter.Run();
}

}  // namespace evidence
