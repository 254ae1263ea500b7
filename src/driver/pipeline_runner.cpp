/*
 * Runs the analysis as a fixed sequence of phases over one shared context, each building on what
 * earlier ones left there. The induction option selects between two routes: the classic one
 * identifies opcodes and partitions operands in separate steps, while the evidence one builds a
 * model and carries its claims through the later phases. Failure to load samples, extract features
 * or generate results ends the run; other phases that report failure only print a warning and the
 * run continues. Each run writes to a newly created directory, and a small run state carries the
 * clocks and timing recorder between phases.
 */
#include "driver/pipeline_runner.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "architecture/code_data_separation.h"
#include "architecture/instruction_classifier.h"
#include "architecture/register_file.h"
#include "context/sample_loader.h"
#include "controlflow/control_flow_phase.h"
#include "driver/timing_recorder.h"
#include "evidence/apply_model.h"
#include "evidence/evidence_engine.h"
#include "evidence/model_claims.h"
#include "evidence/truth_table.h"
#include "induction/iterative_induction.h"
#include "opcodes/addressing_mode.h"
#include "opcodes/opcode_identifier.h"
#include "opcodes/operand_partitioner.h"
#include "output/result_generator.h"
#include "resources/resource_detector.h"
#include "stats/boundary_detector.h"
#include "stats/feature_extraction.h"
#include "support/steady_clock.h"
#include "verification/function_tester.h"
#include "verification/instruction_analysis.h"

namespace {

constexpr size_t kRunDirMax = 4095;

// Gives local time as YYYYMMDD_HHMMSS, 15 characters, so run directory names sort by time. The
// resolution is one second, which is why CreateRunDirectory has to handle equal stamps.
std::string LocalTimeStamp() {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct instead of the static one that localtime shares between
  // callers.
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return stamp;
}

void Warn(const char* text) { std::fputs(text, stderr); }

// What only the runner keeps while a run goes on.
struct RunState {
  // Created only once the run directory exists, because the recorder is given that path.
  std::unique_ptr<TimingRecorder> timing;
  std::string run_dir;
  int64_t start_clock = 0;  // milliseconds of the steady clock
  // Start of the current phase in steady-clock milliseconds; reset whenever a phase opens or
  // closes.
  int64_t phase_clock = 0;
};

// Starts a phase's clock and its row in the timing report.
void OpenPhase(RunState& state, const char* label) {
  state.phase_clock = NowMs();
  BeginPhase(state.timing.get(), label);
}

// Prints the phase's completion line and closes its timing row.
void ClosePhase(RunState& state, const char* component) {
  // The elapsed time must be printed before the clock is reset on the next line, or it would
  // always read about zero.
  std::printf("  [%s] completed in %.1fs\n", component, SecondsSince(state.phase_clock));
  state.phase_clock = NowMs();
  EndPhase(state.timing.get());
}

// With no opcodes there is nothing to analyse, so the phase warns and leaves the run going. The
// keep_model flag tells the analysis that the evidence model is in use.
void ControlFlowAnalysis(InductionContext& context, bool keep_model) {
  if (context.opcodes.empty()) {
    Warn("[WARNING] Control flow analysis incomplete\n");
    return;
  }
  AnalyzeControlFlow(context, keep_model);
}

// Phase 5 of the evidence mode: the engine decides the opcode set, the
// lengths, the control-flow classes and the operand fields.
bool InduceFromEvidence(InductionContext& context) {
  // The model is stored in the context before being applied, so it stays available there after
  // this phase. Success is judged by the opcode table after applying, not by the model itself.
  context.evidence = InduceEvidenceModel(context);
  ApplyEvidenceModel(*context.evidence, context);
  return !context.opcodes.empty();
}

// Closes its timing row directly instead of through ClosePhase, so this phase prints no "completed
// in" line here.
void IterativeInduction(const RunOptions& options, RunState& state, InductionContext& context, bool keep_model) {
  std::printf("[Phase 12/15] Iterative induction (max %d iterations)...\n", options.max_iterations);
  std::printf("  Using 16 parallel threads for simulation verification\n");
  std::printf("  Convergence threshold: %.0f%%, stable rounds needed: 10\n", 60.0);
  std::printf("  Each iteration performs refinement, classification, and verification steps.\n");
  std::printf("  Simulation verification runs every 5 iterations using multi-threaded tracing.\n");

  OpenPhase(state, "Phase 12: IterativeInduction - Multi-round induction");
  // The last argument is the inverse of keep_model: true on the classic route, false when an
  // evidence model is in place.
  InduceIteratively(context, options.max_iterations, !keep_model);
  state.phase_clock = NowMs();
  EndPhase(state.timing.get());
}

}  // namespace

// Returns the path of a directory that this call created, or an empty string after printing the
// cause to stderr.
std::string CreateRunDirectory(const std::string& output_dir, const std::string& stamp) {
  std::error_code error;
  // The error_code overloads report failures without throwing. An output directory that already
  // exists is not an error, so repeated runs can share it.
  std::filesystem::create_directories(output_dir, error);
  if (error || !std::filesystem::is_directory(output_dir, error)) {
    // Without an error code, the path exists but is something other than a directory, so the
    // message is spelled out here.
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
    // Creating the directory is itself the test: true means this call made it, so two runs
    // starting together cannot both claim one name. False without an error means the name is
    // taken, and the loop tries base, base_2, base_3 and so on.
    if (std::filesystem::create_directory(run_dir, error)) return run_dir;
    // A real failure, such as missing permission, would recur for each suffix, so it ends the
    // search instead of looping on.
    if (error) {
      std::fprintf(stderr, "[ERROR] Cannot create run directory \"%s\": %s\n", run_dir.c_str(),
                   error.message().c_str());
      return {};
    }
    run_dir = base + "_" + std::to_string(suffix);
  }
}

bool RunPipeline(const RunOptions& options, InductionContext* context_slot) {
  // Both paths are dereferenced below. A command line that is valid for fast mode may lack the
  // input directory, so the check is repeated here.
  if (!options.input_dir || !options.output_dir) return false;

  // A truth table that cannot be read ends the run before anything is written.
  std::optional<TruthTable> truth;
  if (options.truth_path) {
    // Creates the empty table for the loader to fill. Whether this optional holds a value later
    // decides if the run is scored.
    truth.emplace();
    std::string error;
    if (!LoadTruthTable(*options.truth_path, *truth, error)) {
      std::fprintf(stderr, "[ERROR] %s\n", error.c_str());
      return false;
    }
  }
  // True on the evidence route. From here on it selects the phase 5 and 6 variants and guards the
  // model's results in phases 8, 11 and 12.
  const bool keep_model = options.induction == InductionMode::kEvidence;

  RunState state;
  // Made before the samples are loaded, so a run that fails in loading still leaves its directory
  // behind.
  state.run_dir = CreateRunDirectory(*options.output_dir, LocalTimeStamp());
  if (state.run_dir.empty()) return false;
  state.timing = CreateTimingRecorder(state.run_dir);
  // The total time starts here and so leaves out reading the truth table and creating the run
  // directory.
  state.start_clock = NowMs();

  // Phase 1: the samples. Without them nothing else can run.
  std::printf("\n[Phase 1/15] Loading ROM samples...\n");
  OpenPhase(state, "Phase 01: ProgramLoader - Loading ROM samples");
  // The null test comes first so that LoadSamples is not called without a context; the reference
  // below is bound only after both checks pass.
  if (!context_slot || !LoadSamples(*options.input_dir, context_slot)) {
    std::fputs("[ERROR] Failed to load ROM samples\n", stderr);
    return false;
  }
  InductionContext& context = *context_slot;
  std::printf("  Loaded %d ROM samples\n", context.sample_count);
  ClosePhase(state, "ProgramLoader");

  std::printf("[Phase 2/15] Detecting embedded resources (images/audio/fonts)...\n");
  OpenPhase(state, "Phase 02: ResourceDetector - Detecting embedded resources");
  if (!DetectResources(context)) Warn("[WARNING] Resource detection incomplete\n");
  ClosePhase(state, "ResourceDetector");

  std::printf("[Phase 3/15] Extracting byte-level features...\n");
  OpenPhase(state, "Phase 03: FeatureExtractor - Byte-level features");
  // Unlike boundary detection in the next phase, a failure here is fatal and returns without
  // closing the phase.
  if (!ExtractFeatures(context)) {
    std::fputs("[ERROR] Feature extraction failed\n", stderr);
    return false;
  }
  ClosePhase(state, "FeatureExtractor");

  std::printf("[Phase 4/15] Detecting instruction boundaries...\n");
  std::printf("  Running auto-correlation analysis across %d samples...\n", context.sample_count);
  std::printf("  Determining fixed vs variable instruction length...\n");
  OpenPhase(state, "Phase 04: BoundaryDetector - Instruction boundaries");
  if (!DetectBoundaries(context)) Warn("[WARNING] Boundary detection incomplete\n");
  std::printf("  Instruction length: %d~%d bytes (%s)\n", context.min_instr_len, context.max_instr_len,
              context.is_fixed_length ? "fixed" : "variable");
  ClosePhase(state, "BoundaryDetector");

  if (keep_model) {
    std::printf("[Phase 5/15] Inducing the instruction set from evidence...\n");
    OpenPhase(state, "Phase 05: EvidenceEngine - Inducing the instruction set");
    // An empty opcode table is only worth a warning; phase 8 checks for it again before analysing
    // control flow.
    if (!InduceFromEvidence(context)) Warn("[WARNING] Evidence induction found no opcodes\n");
    std::printf("  Identified %d opcodes\n", context.opcodes.size());
    ClosePhase(state, "EvidenceEngine");
  } else {
    std::printf("[Phase 5/15] Identifying opcode fields...\n");
    std::printf("  Analyzing byte frequency across %d samples...\n", context.sample_count);
    OpenPhase(state, "Phase 05: OpcodeIdentifier - Identifying opcodes");
    if (!IdentifyOpcodes(context)) Warn("[WARNING] Opcode identification incomplete\n");
    std::printf("  Identified %d candidate opcodes\n", context.opcodes.size());
    ClosePhase(state, "OpcodeIdentifier");
  }

  std::printf("[Phase 6/15] Partitioning operand fields...\n");
  if (keep_model) {
    // The phase is still opened and closed although it does no work, so the timing report has a
    // row for it on both routes.
    OpenPhase(state, "Phase 06: OperandPartitioner - Partitioning operands");
    std::printf("  [Evidence] Operand fields come from the evidence model; partitioning skipped\n");
  } else {
    std::printf("  Processing %d opcode patterns with 16 parallel workers...\n", context.opcodes.size());
    std::printf("  Analyzing byte entropy, unique values, and PC-relative patterns...\n");
    OpenPhase(state, "Phase 06: OperandPartitioner - Partitioning operands");
    if (!PartitionOperandFields(context)) Warn("[WARNING] Operand partitioning incomplete\n");
  }
  ClosePhase(state, "OperandPartitioner");

  std::printf("[Phase 7/15] Inducing addressing modes...\n");
  OpenPhase(state, "Phase 07: AddressingMode - Inducing addressing modes");
  if (!InduceAddressingModes(context)) Warn("[WARNING] Addressing mode induction incomplete\n");
  ClosePhase(state, "AddressingMode");

  std::printf("[Phase 8/15] Analyzing control flow...\n");
  std::printf("  Building control flow graph from %d opcode patterns...\n", context.opcodes.size());
  std::printf("  Detecting jump/call/return patterns and loop structures...\n");
  OpenPhase(state, "Phase 08: ControlFlow - Control flow analysis");
  ControlFlowAnalysis(context, keep_model);
  ClosePhase(state, "ControlFlow");

  std::printf("[Phase 9/15] Inferring register file...\n");
  OpenPhase(state, "Phase 09: RegisterFile - Inferring register file");
  if (!InferRegisterFile(context)) Warn("[WARNING] Register file inference incomplete\n");
  std::printf("  Deduced %d registers (%d-bit)\n", context.reg_count, context.reg_width);
  ClosePhase(state, "RegisterFile");

  std::printf("[Phase 10/15] Separating code/data regions...\n");
  std::printf("  Analyzing entropy patterns and ASCII string detection...\n");
  OpenPhase(state, "Phase 10: CodeDataSep - Separating code/data regions");
  if (!SeparateCodeData(context)) Warn("[WARNING] Code/data separation incomplete\n");
  ClosePhase(state, "CodeDataSep");

  std::printf("[Phase 11/15] Classifying instructions...\n");
  std::printf("  Classifying %d opcodes into instruction categories...\n", context.opcodes.size());
  std::printf("  Categories: no_operand, single_src, src_dst, jump, cond_jump, call, return, unknown\n");
  OpenPhase(state, "Phase 11: InstrClassifier - Classifying instructions");
  // The claims have to be copied before the classifier runs on the same opcode table; taken
  // afterwards, the snapshot would hold the classifier's results. The classic route has no model,
  // so it gets an empty set that is never restored.
  const ModelClaims claims = keep_model ? SnapshotModelClaims(context.opcodes) : ModelClaims{};
  if (!ClassifyInstructions(context)) Warn("[WARNING] Instruction classification incomplete\n");
  if (keep_model) {
    // Puts the model's claims back over the classifier's results and returns the number of opcodes
    // reported as kept.
    const int32_t kept = RestoreModelClaims(claims, context.opcodes);
    if (kept > 0) std::printf("  [Evidence] Kept the evidence model's claims on %d opcodes\n", kept);
  }
  ClosePhase(state, "InstrClassifier");

  // Quick mode leaves out phase 12 entirely, so the printed phase numbers go from 11 to 13.
  if (!options.quick_mode) IterativeInduction(options, state, context, keep_model);

  std::printf("[Phase 13/15] Running instruction analysis...\n");
  std::printf("  Analyzing %d identified instructions for semantics and patterns...\n", context.opcodes.size());
  std::printf("  Computing operand usage, register liveness, and data flow...\n");
  OpenPhase(state, "Phase 13: InstrAnalyzer - Instruction analysis");
  if (!AnalyzeInstructionUsage(context)) Warn("[WARNING] Instruction analysis incomplete\n");
  ClosePhase(state, "InstrAnalyzer");

  std::printf("[Phase 14/15] Testing function-level simulation...\n");
  std::printf("  Evaluating %d detected functions for trace quality and consistency...\n", context.function_count);
  std::printf("  Computing morphological self-consistency and operand arrangement scores...\n");
  OpenPhase(state, "Phase 14: FuncTester - Function-level simulation testing");
  if (!TestFunctions(context)) Warn("[WARNING] Function testing incomplete\n");
  ClosePhase(state, "FuncTester");

  if (truth) {
    // Scoring comes after the phases that work on the opcodes and before the results are
    // generated, so the generator receives a context that already holds the evaluation.
    context.evaluation = ScoreOpcodeTable(context.opcodes, *truth);
    std::printf("[Evaluation] Scorecard against %s\n", options.truth_path->c_str());
    const std::string card = FormatScorecard(*context.evaluation);
    // Indents the scorecard line by line. For "a\nb\n", begin goes 0, 2, 4 and stops at the size,
    // so the final line end adds no blank line; a last line without one is still printed, because
    // begin then jumps to the size.
    for (size_t begin = 0; begin < card.size();) {
      const size_t end = card.find('\n', begin);
      const std::string line = card.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      std::printf("  %s\n", line.c_str());
      begin = end == std::string::npos ? card.size() : end + 1;
    }
  }

  std::printf("[Phase 15/15] Generating results...\n");
  std::printf("  Generating ISA documentation, disassembly, and assembly output...\n");
  OpenPhase(state, "Phase 15: ResultGenerator - Generating outputs");
  // The generator receives the context but not the options, so the listing choice must be copied
  // over before the call.
  context.list_every_sample = options.listing_all;
  if (!GenerateResults(context, state.run_dir)) {
    std::fputs("[ERROR] Result generation failed\n", stderr);
    return false;
  }
  ClosePhase(state, "ResultGenerator");

  std::printf("\n  Total time: %.1f seconds\n", SecondsSince(state.start_clock));
  std::printf("  Identified opcodes: %d\n", context.opcodes.size());
  std::printf("  Registers: %d x %d-bit\n", context.reg_count, context.reg_width);
  std::printf("  Addressing modes: %d\n", context.addr_mode_count);
  // Reached only when the results were generated; the earlier failure returns leave the timing
  // report unfinished.
  FinishTimingReport(*state.timing);
  return true;
}
