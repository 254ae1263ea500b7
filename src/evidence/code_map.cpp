#include "evidence/code_map.h"

#include <algorithm>

namespace evidence {

namespace {

// A target named by this many instructions is trusted as a seed: a target a
// data byte happens to name is rarely named twice.
constexpr int32_t kTrustedReferences = 2;
// Traversal start marks, kept apart from the sweep's starts until the end.
constexpr uint8_t kTraced = 16;

struct Reference {
  uint32_t image;
  uint32_t offset;
  bool from_main_call;
  bool operator<(const Reference& o) const {
    return image != o.image ? image < o.image : offset < o.offset;
  }
};

// Offsets the traversal starts from, per image.
std::vector<std::vector<uint32_t>> Seeds(const std::vector<Image>& images, const LengthModel& model,
                                         const FlowResult& flow, bool big_endian) {
  std::vector<Reference> refs;
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!(image.flags[i] & kStart)) continue;
      const uint8_t x = image.bytes[i];
      const FlowEvidence& ev = flow.opcodes[x];
      if (ev.operand == OperandKind::kNone || model.prefix[x]) continue;
      const int64_t t = OperandTarget(image, i, model.length[x], ev, big_endian);
      if (t < 0 || (image.flags[static_cast<size_t>(t)] & kFill)) continue;
      refs.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(t), x == flow.main_call});
    }
  }
  std::sort(refs.begin(), refs.end());
  std::vector<std::vector<uint32_t>> seeds(images.size());
  for (size_t a = 0; a < refs.size();) {
    size_t b = a;
    bool main_call = false;
    while (b < refs.size() && refs[b].image == refs[a].image && refs[b].offset == refs[a].offset)
      main_call |= refs[b++].from_main_call;
    if (main_call || b - a >= kTrustedReferences) seeds[refs[a].image].push_back(refs[a].offset);
    a = b;
  }
  for (size_t s = 0; s < images.size(); ++s)
    for (uint32_t e : images[s].entries) seeds[s].push_back(e);
  return seeds;
}

int64_t Trace(Image& image, const LengthModel& model, const FlowResult& flow, bool big_endian,
              std::vector<uint32_t> work) {
  int64_t decoded = 0;
  while (!work.empty()) {
    uint32_t i = work.back();
    work.pop_back();
    while (i < image.size && !(image.flags[i] & (kCode | kFill))) {
      const uint8_t x = image.bytes[i];
      const int32_t k = model.At(image.bytes + i, image.size - i);
      if (i + static_cast<uint32_t>(k) > image.size) break;
      bool clear = true;
      for (int32_t j = 1; j < k; ++j) clear &= !(image.flags[i + static_cast<uint32_t>(j)] & (kCode | kFill));
      if (!clear) break;
      for (int32_t j = 0; j < k; ++j) image.flags[i + static_cast<uint32_t>(j)] |= kCode;
      image.flags[i] |= kTraced;
      ++decoded;
      const FlowEvidence& ev = flow.opcodes[x];
      if (!model.prefix[x] && ev.operand != OperandKind::kNone) {
        const int64_t t = OperandTarget(image, i, k, ev, big_endian);
        if (t >= 0) work.push_back(static_cast<uint32_t>(t));
      }
      if (ev.barrier) break;
      i += static_cast<uint32_t>(k);
    }
  }
  return decoded;
}

}  // namespace

int64_t TraceCode(std::vector<Image>& images, const LengthModel& model, const FlowResult& flow, bool big_endian) {
  const auto seeds = Seeds(images, model, flow, big_endian);
  int64_t decoded = 0;
  for (size_t s = 0; s < images.size(); ++s) {
    Image& image = images[s];
    for (uint8_t& f : image.flags) f &= static_cast<uint8_t>(~(kCode | kTraced));
    decoded += Trace(image, model, flow, big_endian, seeds[s]);
    for (uint8_t& f : image.flags) {
      if (!(f & kCode)) continue;
      f = static_cast<uint8_t>((f & kTraced) ? (f | kStart) : (f & ~kStart));
      f &= static_cast<uint8_t>(~kTraced);
    }
  }
  return decoded;
}

std::vector<CodeRegion> CodeRegions(const Image& image) {
  std::vector<CodeRegion> regions;
  uint32_t i = 0;
  while (i < image.size) {
    if (!(image.flags[i] & kCode)) {
      ++i;
      continue;
    }
    uint32_t j = i;
    while (j < image.size && (image.flags[j] & kCode)) ++j;
    regions.push_back({i, j});
    i = j;
  }
  return regions;
}

}  // namespace evidence
