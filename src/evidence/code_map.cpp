/*
 * Rebuilds the code map of every image from the current instruction starts. References are
 * collected across all images and grouped by target to choose seeds, then each image is traversed
 * from its own seeds with an explicit work list. The passes communicate through the per-offset
 * flags, so their order matters: seeds are read from the old map before it is cleared. Regions are
 * read from the finished flags afterwards.
 */
#include "evidence/code_map.h"

#include <algorithm>

namespace evidence {

namespace {

// A target named by this many instructions in different surroundings is
// trusted as a seed: a target a data byte happens to name is rarely named
// twice, except by repeated data (text, tiles), whose surroundings repeat too.
constexpr int32_t kTrustedReferences = 2;
// Bytes before a referencing instruction that make up its surroundings.
constexpr uint32_t kContextBytes = 4;

// Sorting by image, offset and context puts references to one target side by side, and equal
// contexts next to each other within that group.
struct Reference {
  uint32_t image;
  uint32_t offset;
  uint64_t context;  // the referencing instruction and the bytes before it
  bool from_main_call;
  bool operator<(const Reference& o) const {
    if (image != o.image) return image < o.image;
    return offset != o.offset ? offset < o.offset : context < o.context;
  }
};

// Hashes up to four bytes before the instruction plus the instruction itself, clamped to the
// image: at offset 10 with length 3, bytes 6 to 12. Copies of the same data therefore give the
// same value.
uint64_t ContextOf(const Image& image, uint32_t i, int32_t length) {
  uint64_t h = 1469598103934665603ull;
  const uint32_t begin = i >= kContextBytes ? i - kContextBytes : 0;
  const uint32_t end = std::min<uint32_t>(image.size, i + static_cast<uint32_t>(length));
  for (uint32_t k = begin; k < end; ++k) h = (h ^ image.bytes[k]) * 1099511628211ull;
  return h;
}

// Offsets the traversal starts from, per image.
std::vector<std::vector<uint32_t>> Seeds(const std::vector<Image>& images, const LengthModel& model,
                                         const FlowResult& flow, bool big_endian, bool from_code) {
  std::vector<Reference> refs;
  for (size_t s = 0; s < images.size(); ++s) {
    const Image& image = images[s];
    for (uint32_t i = 0; i < image.size; ++i) {
      if (!CountedStart(image, i, from_code)) continue;
      const uint8_t x = image.bytes[i];
      const FlowEvidence& ev = flow.opcodes[x];
      if (ev.operand == OperandKind::kNone) continue;
      const int64_t t = OperandTarget(image, i, model.length[x], ev, big_endian);
      // A negative target lies nowhere in the image, and a target in fill could not be decoded, so
      // neither counts as a reference.
      if (t < 0 || (image.flags[static_cast<size_t>(t)] & kFill)) continue;
      refs.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(t), ContextOf(image, i, model.length[x]),
                      x == flow.main_call});
    }
  }
  std::sort(refs.begin(), refs.end());
  std::vector<std::vector<uint32_t>> seeds(images.size());
  for (size_t a = 0; a < refs.size();) {
    size_t b = a;
    bool main_call = false;
    int32_t contexts = 0;
    for (; b < refs.size() && refs[b].image == refs[a].image && refs[b].offset == refs[a].offset; ++b) {
      main_call |= refs[b].from_main_call;
      // Counts distinct contexts by comparing neighbours, which relies on the sort: contexts A, A,
      // B count as 2, not 3.
      contexts += b == a || refs[b].context != refs[b - 1].context;
    }
    if (main_call || contexts >= kTrustedReferences) seeds[refs[a].image].push_back(refs[a].offset);
    a = b;
  }
  // Entry points need no references. A duplicate of a seed above does no harm, because the
  // traversal stops at bytes already marked as code.
  for (size_t s = 0; s < images.size(); ++s)
    for (uint32_t e : images[s].entries) seeds[s].push_back(e);
  return seeds;
}

// Marks what is reachable from the work list and counts each instruction once. Every pass of the
// inner loop marks at least the byte at i, so loops in the traced program cannot keep it running.
int64_t Trace(Image& image, const LengthModel& model, const FlowResult& flow, bool big_endian,
              std::vector<uint32_t> work) {
  int64_t decoded = 0;
  while (!work.empty()) {
    uint32_t i = work.back();
    work.pop_back();
    while (i < image.size && !(image.flags[i] & (kCode | kFill))) {
      const uint8_t x = image.bytes[i];
      const int32_t k = model.At(image.bytes + i, image.size - i);
      // An instruction cut off by the end of the image is not marked at all.
      if (i + static_cast<uint32_t>(k) > image.size) break;
      bool clear = true;
      // All bytes after the first must be free too, so that two decoded instructions never
      // overlap; a path that would run into the middle of another ends here.
      for (int32_t j = 1; j < k; ++j) clear &= !(image.flags[i + static_cast<uint32_t>(j)] & (kCode | kFill));
      if (!clear) break;
      for (int32_t j = 0; j < k; ++j) image.flags[i + static_cast<uint32_t>(j)] |= kCode;
      image.flags[i] |= kTraced;
      ++decoded;
      const FlowEvidence& ev = flow.opcodes[x];
      if (ev.operand != OperandKind::kNone) {
        const int64_t t = OperandTarget(image, i, k, ev, big_endian);
        // Pushed without a check for earlier visits, as the inner loop's condition rejects code
        // and fill when the offset is popped.
        if (t >= 0) work.push_back(static_cast<uint32_t>(t));
      }
      // Tested after the target was pushed, so a barrier with an operand still has its destination
      // traced; only the fall-through ends.
      if (ev.barrier) break;
      i += static_cast<uint32_t>(k);
    }
  }
  return decoded;
}

}  // namespace

int64_t TraceCode(std::vector<Image>& images, const LengthModel& model, const FlowResult& flow, bool big_endian,
                  bool from_code) {
  // Must come before the flags are cleared: with from_code the seeds depend on the kCode bits of
  // the previous map.
  const auto seeds = Seeds(images, model, flow, big_endian, from_code);
  int64_t decoded = 0;
  for (size_t s = 0; s < images.size(); ++s) {
    Image& image = images[s];
    // Old kCode bits would stop the new traversal at once.
    for (uint8_t& f : image.flags) f &= static_cast<uint8_t>(~(kCode | kTraced));
    decoded += Trace(image, model, flow, big_endian, seeds[s]);
    for (uint8_t& f : image.flags) {
      if (!(f & kCode)) continue;
      // Inside the code the traversal's starts replace the earlier ones: a 3-byte instruction at
      // 10 keeps kStart at 10 and loses it at 11 and 12. Outside the code, earlier starts stay.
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
    // Ends are exclusive. A run wholly before the payload is dropped and one crossing into it is
    // clipped: with lead 16, code at 10 to 20 becomes 0 to 4.
    if (j > image.lead) regions.push_back({std::max(i, image.lead) - image.lead, j - image.lead});
    i = j;
  }
  return regions;
}

}  // namespace evidence
