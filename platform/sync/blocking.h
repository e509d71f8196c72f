#pragma once
// Threads that serve other work besides the code they run (an HTTP server's event loop runs quick
// request handlers itself) set a hook while they run such code; code about to wait on another
// process (a network call) calls WillBlock, so that the thread hands its other work to another
// thread at once rather than hold it for the wait. Elsewhere WillBlock costs a thread-local read.

namespace vexmor::sync {

using BlockHook = void (*)(void* arg);

namespace detail {
inline thread_local BlockHook block_hook = nullptr;
inline thread_local void* block_hook_arg = nullptr;
}  // namespace detail

// Sets the calling thread's hook (null: none).
inline void SetBlockHook(BlockHook hook, void* arg) {
  detail::block_hook = hook;
  detail::block_hook_arg = arg;
}

// Calls the calling thread's hook, if it has one, once: the hook is cleared first.
inline void WillBlock() {
  if (detail::block_hook == nullptr) return;
  const BlockHook hook = detail::block_hook;
  detail::block_hook = nullptr;
  hook(detail::block_hook_arg);
}

}  // namespace vexmor::sync
