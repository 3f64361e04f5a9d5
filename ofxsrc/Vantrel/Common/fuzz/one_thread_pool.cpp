// The fuzz target reads stored text in one thread: the two entry points of the worker pool that
// the working memory calls (to bring a large chunk's pages in) run their rows here, in the
// caller, instead of linking the pool and everything its globals bring with them.
#include "image/core/ThreadPool.h"

int32_t ThreadCountForItems(int32_t) { return 1; }

void ParallelForRowsWork(int32_t, int32_t rows, const PoolWork& work) {
  if (rows > 0) work.run(work.work, 0, true, 0, rows - 1);
}
