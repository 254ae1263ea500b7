#pragma once

// Hand-built opcode tables and payloads for the control-flow and structure
// tests.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../support/opcode_builder.h"
#include "context/context.h"

struct FlowFixture {
  std::unique_ptr<InductionContext> context = CreateInductionContext();

  // Appends a record with one pattern byte (see MakeOpcode).
  OpcodeInfo* Add(uint8_t byte, int32_t length, int32_t category, Evidence evidence = {},
                  std::initializer_list<Operand> operands = {}) {
    return &AddOpcode(*context, byte, length, category, evidence, operands);
  }

  // Appends a sample whose payload follows a 4-byte header.
  RomSample& AddSample(const std::vector<uint8_t>& payload) {
    auto s = std::make_unique<RomSample>();
    s->data.assign(4, 0xEE);
    s->data.insert(s->data.end(), payload.begin(), payload.end());
    s->payload_offset = 4;
    s->payload_size = payload.size();
    s->file_size = s->data.size();
    BuildBytePositionIndex(*s);
    RomSample& ref = *s;
    context->samples.push_back(std::move(s));
    context->sample_count++;
    return ref;
  }

  static void Put(std::vector<uint8_t>& payload, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) payload.at(at++) = b;
  }
};

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string Captured(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
