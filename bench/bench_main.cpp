// The entry of every benchmark program: runs the registered benchmarks, prints the summary of
// the ratios they recorded, then stops the worker pools as a plug-in's last unload does, so that
// no pool thread outlives the program's statics. With the first-render option (bench_util.h) the
// program is a fresh process that a render case started to time its first render.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_util.h"
#include "image/core/ThreadPool.h"

int main(int argc, char** argv) {
  const size_t optionLength = std::strlen(benchutil::kFirstRenderOption);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], benchutil::kFirstRenderOption, optionLength) == 0)
      benchutil::FirstRenderFile() = argv[i] + optionLength;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchutil::PrintSummary();
  StopThreadPools();
  return 0;
}
