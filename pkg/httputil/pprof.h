#pragma once
// The profiling pages, mounted under "/_pprof/": an index, and one page per named profile.

#include "pkg/httputil/handler.h"

namespace vexmor::httputil {

// The name is the path after "/_pprof/":
//   ""               the index: each name, what it holds and whether this build can make it
//   "heap"           tcmalloc's sampled heap in use; "allocs" the stacks that grew the heap
//   "profile"        a CPU profile of ?seconds=N (1 to 300, default 30), in gperftools' format
//   "threads"        the process's threads: id, name, state
//   "cmdline"        the command line, arguments separated by NUL bytes
//   "symbol"         symbol lookup of addresses ("0x1+0x2" in a POST body or the query), as
//                    pprof's remote symboliser asks
//   "block", "mutex", "threadcreate", "trace"
//                    profiles this runtime does not record: 501 with a text saying so
//   anything else    404 with no body
// A profile the build cannot make (gperftools is not linked into sanitized builds, heap sampling
// not switched on) answers 501 with a text that says why.
void ServePPROF(ResponseWriter& w, const Request& r);

}  // namespace vexmor::httputil
