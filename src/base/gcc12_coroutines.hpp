#pragma once
// Included by every file whose coroutines run on Asio's frames: GCC 12 misreads Asio's coroutine
// frame allocator as a mismatched new/delete, so that warning is off from here to the end of the
// including file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
