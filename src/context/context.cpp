/*
 * Turns the shared .def lists into constant lookup tables, indexes sample payloads by byte value,
 * and creates the empty analysis context. Each table defines a row macro, includes its list and
 * undefines the macro, so rows follow the list's order. The tables are static, so returned
 * references and spans stay valid.
 */
#include "context/context.h"

#include <algorithm>
#include <iterator>
#include <span>

const CategorySpelling& SpellingOf(int32_t category) {
  static constexpr CategorySpelling kSpellings[] = {
#define OSTRIX_CATEGORY(code, enumerator, long_name, short_name, script, doc_word, doc_text, color) \
  {long_name, short_name, script, doc_word, doc_text, color},
#include "context/instr_categories.def"
#undef OSTRIX_CATEGORY
  };
  constexpr int32_t kCount = static_cast<int32_t>(std::size(kSpellings));
  static_assert(kCount == kCatUnclassified + 1, "categories are numbered 0.. without gaps");
  return kSpellings[category >= 0 && category < kCount ? category : kCatUnclassified];
}

std::span<const RegionKindSpelling> RegionKinds() {
  static constexpr RegionKindSpelling kSpellings[] = {
#define OSTRIX_REGION_KIND(code, enumerator, color, legend, short_name) {code, color, legend, short_name},
#include "context/region_kinds.def"
#undef OSTRIX_REGION_KIND
  };
  return kSpellings;
}

const RegionKindSpelling& SpellingOfRegionKind(int32_t kind) {
  const std::span<const RegionKindSpelling> kinds = RegionKinds();
  // The kind is used as the row index, so the list must number its codes from 0 in order, without
  // gaps.
  return kinds[kind >= 0 && static_cast<size_t>(kind) < kinds.size() ? static_cast<size_t>(kind) : 0];
}

std::span<const ResourceTypeName> ResourceTypes() {
  static constexpr ResourceTypeName kNames[] = {
#define OSTRIX_RESOURCE_TYPE(code, enumerator, name) {code, name},
#include "context/resource_types.def"
#undef OSTRIX_RESOURCE_TYPE
  };
  return kNames;
}

void CountPayloadBytes(RomSample& sample) {
  std::fill(std::begin(sample.byte_counts), std::end(sample.byte_counts), 0);
  const uint8_t* p = sample.payload();
  for (uint64_t i = 0; i < sample.payload_size; ++i) ++sample.byte_counts[p[i]];
}

void BuildBytePositionIndex(RomSample& sample) {
  CountPayloadBytes(sample);
  // The counts size each list exactly, so the appends below never reallocate: payload bytes 7, 9,
  // 7 give list 7 the offsets 0 and 2.
  for (int b = 0; b < 256; ++b) {
    sample.byte_positions[b].clear();
    sample.byte_positions[b].reserve(sample.byte_counts[b]);
  }
  const uint8_t* p = sample.payload();
  for (uint64_t i = 0; i < sample.payload_size; ++i) sample.byte_positions[p[i]].push_back(static_cast<uint32_t>(i));
  // Set last, because ForEachBytePosition trusts the lists once this is true.
  sample.positions_indexed = true;
}

std::unique_ptr<InductionContext> CreateInductionContext() {
  auto context = std::make_unique<InductionContext>();
  context->samples.reserve(64);
  return context;
}
