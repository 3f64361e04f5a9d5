// The entry of every benchmark program: runs the registered benchmarks, prints the summary of
// the ratios they recorded, then stops the worker pools as a plug-in's last unload does, so that
// no pool thread outlives the program's statics.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "image/core/ThreadPool.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchutil::PrintSummary();
  StopThreadPools();
  return 0;
}
