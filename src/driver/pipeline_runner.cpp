#include "driver/pipeline_runner.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "architecture/code_data_separation.h"
#include "architecture/instruction_classifier.h"
#include "architecture/register_file.h"
#include "context/sample_loader.h"
#include "controlflow/control_flow.h"
#include "controlflow/dialectical_rules.h"
#include "controlflow/tiered_anchors.h"
#include "induction/convergence_check.h"
#include "induction/induction_iteration.h"
#include "opcodes/addressing_mode.h"
#include "opcodes/opcode_identifier.h"
#include "opcodes/operand_partitioner.h"
#include "output/result_generator.h"
#include "resources/resource_detector.h"
#include "stats/boundary_detector.h"
#include "stats/global_entropy.h"
#include "stats/ngram_frequencies.h"
#include "structure/block_graph.h"
#include "structure/cfg_score.h"
#include "structure/function_detection.h"
#include "structure/function_length.h"
#include "structure/opcode_scan.h"
#include "verification/function_tester.h"
#include "verification/instruction_analysis.h"
#include "verification/simulation.h"

namespace {

constexpr size_t kRunDirMax = 4095;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SecondsSince(int64_t start_ms) { return static_cast<double>(NowMs() - start_ms) / 1000.0; }

std::string LocalTimeStamp() {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return stamp;
}

void Warn(const char* text) { std::fputs(text, stderr); }

// Steps 2 and 7 of the common phase frame.
void OpenPhase(PipelineRunner& runner, const char* label) {
  runner.phase_clock = NowMs();
  BeginPhase(runner.timing, label);
}

void ClosePhase(PipelineRunner& runner, const char* component) {
  std::printf("  [%s] completed in %.1fs\n", component, SecondsSince(runner.phase_clock));
  runner.phase_clock = NowMs();
  EndPhase(runner.timing);
}

bool FeatureExtraction(InductionContext& context) {
  if (context.sample_count == 0) return false;
  std::printf("  Starting feature extraction on %d samples...\n", context.sample_count);
  const int64_t start = NowMs();
  std::printf("  Phase 1/2: Computing n-gram frequencies...\n");
  ComputeNgramFrequencies(context);
  std::printf("  Phase 2/2: Computing global entropy...\n");
  ComputeGlobalEntropy(context);
  std::printf("  Feature extraction completed in %.2fs\n", SecondsSince(start));
  return true;
}

void OperandPartitioning(InductionContext& context) {
  if (context.opcode_count == 0) {
    Warn("[WARNING] Operand partitioning incomplete\n");
    return;
  }
  const OpcodeLookup lookup = BuildOpcodeLookup(context);
  OperandJob job;
  PrepareOperandJob(job, context, lookup, true);
  std::printf("    [Operand] Partitioning %d opcodes (precomputed lookup, 16 threads)...\n", context.opcode_count);
  const int64_t start = NowMs();
  RunOperandPartitioning(job);
  std::printf("    [Operand] Partitioning done in %.2fs\n", SecondsSince(start));
}

void ControlFlowAnalysis(InductionContext& context) {
  if (context.opcode_count == 0) {
    Warn("[WARNING] Control flow analysis incomplete\n");
    return;
  }
  RefreshOpcodeByByte(context);
  Tier1Anchors(context);
  Tier2Context(context);
  ClassifyControlFlow(context);
  ApplyDialecticalRules(context);
  Tier3Elimination(context);
  // The passes above may have changed opcode patterns; anchor again on the
  // refreshed lookup.
  RefreshOpcodeByByte(context);
  Tier1Anchors(context);
  Tier2Context(context);
  context.cfg_score = ComputeCfgScore(context);
  ComputeBlockGraphMetrics(context);
  std::printf(
      "  CFG score: %.1f%% (struct=%.1f%%, loop=%.1f%%, call=%.1f%%, data=%.1f%%, xvote=%.1f%%, branch=%.1f%%, "
      "dom=%.1f%%, fanout=%.1f%%, unrec=%.1f%%)\n",
      context.cfg_score * 100, context.cfg_structure * 100, context.cfg_loop * 100, context.cfg_call * 100,
      context.cfg_data * 100, context.cfg_xvote * 100, context.cfg_branch * 100, context.cfg_dom * 100,
      context.cfg_fanout * 100, context.cfg_unrec * 100);
  DetectFunctions(context);
  ConvergeFunctionLengths(context);
}

void IterativeInduction(PipelineRunner& runner, InductionContext& context) {
  std::printf("[Phase 12/15] Iterative induction (max %d iterations)...\n", runner.max_iterations);
  std::printf("  Using 16 parallel threads for simulation verification\n");
  std::printf("  Convergence threshold: %.0f%%, stable rounds needed: 10\n", 60.0);
  std::printf("  Each iteration performs refinement, classification, and verification steps.\n");
  std::printf("  Simulation verification runs every 5 iterations using multi-threaded tracing.\n");

  runner.stable_rounds = 0;
  runner.prev_opcode_count = context.opcode_count;
  OpenPhase(runner, "Phase 12: IterativeInduction - Multi-round induction");
  const int64_t t0 = runner.phase_clock;

  int32_t i = 0;
  for (; i < runner.max_iterations; ++i) {
    const int64_t iteration_start = NowMs();
    if (!RunInductionIteration(context, static_cast<uint32_t>(i))) {
      std::printf("  [Iter %3d] Induction signaled completion\n", i);
      break;
    }
    const ConvergenceRecord record = CheckConvergence(runner);
    std::printf(
        "  [Iter %3d/%d] opcodes=%d, flow=%.1f%%, rule=%.1f%%, cfg=%.1f%%, stable=%d, conv=%.2f%%, iter=%.1fs, "
        "total=%.1fs\n",
        i + 1, runner.max_iterations, context.opcode_count, context.flow_continuity * 100,
        context.rule_consistency * 100, context.cfg_score * 100, runner.stable_rounds, record.score * 100,
        SecondsSince(iteration_start), SecondsSince(t0));

    if (i > 0 && i % 5 == 0) {
      std::printf("  [Iter %3d] Running simulation verification (multi-threaded, 16 workers)...\n", i);
      std::printf("  [Iter %3d] Tracing %d samples from entry points and probe points...\n", i,
                  context.sample_count < 10 ? context.sample_count : 10);
      const int64_t simulation_start = NowMs();
      VerifyBySimulation(context);
      std::printf("  [Iter %3d] Simulation completed in %.1fs\n", i, SecondsSince(simulation_start));
    }

    if (record.converged) {
      std::printf("  Converged at iteration %d (score: %.2f%%)\n", i + 1, record.score * 100);
      context.converged_iterations = i + 1;
      break;
    }
    if (i > 0 && i % 10 == 0) {
      const double average = SecondsSince(t0) / (i + 1);
      std::printf("  [Progress] %d/%d iterations, avg %.1fs/iter, ~%.0fs remaining\n", i + 1,
                  runner.max_iterations, average, (runner.max_iterations - i - 1) * average);
    }
  }
  if (i >= runner.max_iterations) std::printf("  Max iterations reached (%d)\n", runner.max_iterations);

  const double seconds = SecondsSince(t0);
  std::printf("  Phase 12 completed in %.1f seconds (%.1f min)\n", seconds, seconds / 60.0);
  runner.phase_clock = NowMs();
  EndPhase(runner.timing);
}

void InstructionAnalysis(InductionContext& context) {
  if (context.sample_count < 2) {
    if (context.opcode_count == 0) Warn("[WARNING] Instruction analysis incomplete\n");
    return;
  }
  if (context.opcode_count == 0) {
    Warn("[WARNING] Instruction analysis incomplete\n");
    return;
  }
  const double score = AnalyzeInstructions(context);
  for (int32_t i = 0; i < context.opcode_count; ++i) {
    OpcodeInfo* info = context.opcodes[i].get();
    if (!info) continue;
    if (score > 0.7) {
      info->confidence = info->confidence + 0.05 < 1.0 ? info->confidence + 0.05 : 1.0;
    } else if (score < 0.3) {
      info->confidence *= 0.9;
    }
  }
}

}  // namespace

std::string CreateRunDirectory(const std::string& output_dir, const std::string& stamp) {
  std::error_code error;
  std::filesystem::create_directories(output_dir, error);
  if (error || !std::filesystem::is_directory(output_dir, error)) {
    std::fprintf(stderr, "[ERROR] Cannot create output directory \"%s\": %s\n", output_dir.c_str(),
                 error ? error.message().c_str() : "not a directory");
    return {};
  }
  std::string base = output_dir + "/output_" + stamp;
  if (base.size() > kRunDirMax) base.resize(kRunDirMax);
  // A second run within the same second gets its own directory instead of
  // overwriting the first run's files.
  std::string run_dir = base;
  for (int suffix = 2;; ++suffix) {
    if (std::filesystem::create_directory(run_dir, error)) return run_dir;
    if (error) {
      std::fprintf(stderr, "[ERROR] Cannot create run directory \"%s\": %s\n", run_dir.c_str(),
                   error.message().c_str());
      return {};
    }
    run_dir = base + "_" + std::to_string(suffix);
  }
}

void ReleaseTimingRecorder(PipelineRunner& runner) {
  delete runner.timing;
  runner.timing = nullptr;
}

bool RunPipeline(PipelineRunner& runner) {
  if (!runner.input_dir || !runner.output_dir) return false;

  runner.run_dir = CreateRunDirectory(*runner.output_dir, LocalTimeStamp());
  if (runner.run_dir.empty()) return false;
  runner.timing = CreateTimingRecorder(runner.run_dir).release();
  runner.start_clock = NowMs();

  // Phase 1: the samples. Without them nothing else can run.
  std::printf("\n[Phase 1/15] Loading ROM samples...\n");
  OpenPhase(runner, "Phase 01: ProgramLoader - Loading ROM samples");
  if (!runner.context || !LoadSamples(*runner.input_dir, runner.context)) {
    std::fputs("[ERROR] Failed to load ROM samples\n", stderr);
    return false;
  }
  InductionContext& context = *runner.context;
  std::printf("  Loaded %d ROM samples\n", context.sample_count);
  ClosePhase(runner, "ProgramLoader");

  std::printf("[Phase 2/15] Detecting embedded resources (images/audio/fonts)...\n");
  OpenPhase(runner, "Phase 02: ResourceDetector - Detecting embedded resources");
  if (!ResourceDetector(context)) Warn("[WARNING] Resource detection incomplete\n");
  ClosePhase(runner, "ResourceDetector");

  std::printf("[Phase 3/15] Extracting byte-level features...\n");
  OpenPhase(runner, "Phase 03: FeatureExtractor - Byte-level features");
  if (!FeatureExtraction(context)) {
    std::fputs("[ERROR] Feature extraction failed\n", stderr);
    return false;
  }
  ClosePhase(runner, "FeatureExtractor");

  std::printf("[Phase 4/15] Detecting instruction boundaries...\n");
  std::printf("  Running auto-correlation analysis across %d samples...\n", context.sample_count);
  std::printf("  Determining fixed vs variable instruction length...\n");
  OpenPhase(runner, "Phase 04: BoundaryDetector - Instruction boundaries");
  if (!DetectBoundaries(context)) Warn("[WARNING] Boundary detection incomplete\n");
  std::printf("  Instruction length: %d~%d bytes (%s)\n", context.min_instr_len, context.max_instr_len,
              context.is_fixed_length ? "fixed" : "variable");
  ClosePhase(runner, "BoundaryDetector");

  std::printf("[Phase 5/15] Identifying opcode fields...\n");
  std::printf("  Analyzing byte frequency across %d samples...\n", context.sample_count);
  OpenPhase(runner, "Phase 05: OpcodeIdentifier - Identifying opcodes");
  if (!OpcodeIdentifier(context)) Warn("[WARNING] Opcode identification incomplete\n");
  std::printf("  Identified %d candidate opcodes\n", context.opcode_count);
  ClosePhase(runner, "OpcodeIdentifier");

  std::printf("[Phase 6/15] Partitioning operand fields...\n");
  std::printf("  Processing %d opcode patterns with 16 parallel workers...\n", context.opcode_count);
  std::printf("  Analyzing byte entropy, unique values, and PC-relative patterns...\n");
  OpenPhase(runner, "Phase 06: OperandPartitioner - Partitioning operands");
  OperandPartitioning(context);
  ClosePhase(runner, "OperandPartitioner");

  std::printf("[Phase 7/15] Inducing addressing modes...\n");
  OpenPhase(runner, "Phase 07: AddressingMode - Inducing addressing modes");
  if (!AddressingMode(context)) Warn("[WARNING] Addressing mode induction incomplete\n");
  ClosePhase(runner, "AddressingMode");

  std::printf("[Phase 8/15] Analyzing control flow...\n");
  std::printf("  Building control flow graph from %d opcode patterns...\n", context.opcode_count);
  std::printf("  Detecting jump/call/return patterns and loop structures...\n");
  OpenPhase(runner, "Phase 08: ControlFlow - Control flow analysis");
  ControlFlowAnalysis(context);
  ClosePhase(runner, "ControlFlow");

  std::printf("[Phase 9/15] Inferring register file...\n");
  OpenPhase(runner, "Phase 09: RegisterFile - Inferring register file");
  if (!InferRegisterFile(context)) Warn("[WARNING] Register file inference incomplete\n");
  std::printf("  Deduced %d registers (%d-bit)\n", context.reg_count, context.reg_width);
  ClosePhase(runner, "RegisterFile");

  std::printf("[Phase 10/15] Separating code/data regions...\n");
  std::printf("  Analyzing entropy patterns and ASCII string detection...\n");
  OpenPhase(runner, "Phase 10: CodeDataSep - Separating code/data regions");
  if (!SeparateCodeData(context)) Warn("[WARNING] Code/data separation incomplete\n");
  ClosePhase(runner, "CodeDataSep");

  std::printf("[Phase 11/15] Classifying instructions...\n");
  std::printf("  Classifying %d opcodes into instruction categories...\n", context.opcode_count);
  std::printf("  Categories: no_operand, single_src, src_dst, jump, cond_jump, call, return, unknown\n");
  OpenPhase(runner, "Phase 11: InstrClassifier - Classifying instructions");
  if (!ClassifyInstructions(context)) Warn("[WARNING] Instruction classification incomplete\n");
  ClosePhase(runner, "InstrClassifier");

  if (!runner.quick_mode) IterativeInduction(runner, context);

  std::printf("[Phase 13/15] Running instruction analysis...\n");
  std::printf("  Analyzing %d identified instructions for semantics and patterns...\n", context.opcode_count);
  std::printf("  Computing operand usage, register liveness, and data flow...\n");
  OpenPhase(runner, "Phase 13: InstrAnalyzer - Instruction analysis");
  InstructionAnalysis(context);
  ClosePhase(runner, "InstrAnalyzer");

  std::printf("[Phase 14/15] Testing function-level simulation...\n");
  std::printf("  Evaluating %d detected functions for trace quality and consistency...\n", context.function_count);
  std::printf("  Computing morphological self-consistency and operand arrangement scores...\n");
  OpenPhase(runner, "Phase 14: FuncTester - Function-level simulation testing");
  if (!TestFunctions(context)) Warn("[WARNING] Function testing incomplete\n");
  ClosePhase(runner, "FuncTester");

  std::printf("[Phase 15/15] Generating results...\n");
  std::printf("  Generating ISA documentation, disassembly, and assembly output...\n");
  OpenPhase(runner, "Phase 15: ResultGenerator - Generating outputs");
  if (!ResultGenerator(context, runner.run_dir)) {
    std::fputs("[ERROR] Result generation failed\n", stderr);
    return false;
  }
  ClosePhase(runner, "ResultGenerator");

  std::printf("\n  Total time: %.1f seconds\n", SecondsSince(runner.start_clock));
  std::printf("  Identified opcodes: %d\n", context.opcode_count);
  std::printf("  Registers: %d x %d-bit\n", context.reg_count, context.reg_width);
  std::printf("  Addressing modes: %d\n", context.addr_mode_count);
  if (runner.timing) FinishTimingReport(*runner.timing);
  ReleaseTimingRecorder(runner);
  return true;
}
