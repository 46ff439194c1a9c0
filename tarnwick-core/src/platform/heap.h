// The process heap.
#pragma once

namespace tarnwick {

// Hands the heap's free memory back to the operating system where the C library can (glibc's
// `malloc_trim`), else does nothing. An open frees most of what it allocated (the checkpoint's
// bytes, the decoded records, the log it replayed) while the rows it keeps stay spread over the
// same pages; without this the process keeps those pages resident for as long as it runs.
void return_free_heap_to_system();

}  // namespace tarnwick
