#include "platform/luart/state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/luart/protect.h"

namespace vexmor::luart {
namespace {

// Only reached when code outside any protected call raises, which this layer never does: there is
// no frame to return to, so the process ends loudly rather than jumping into nowhere.
int Panic(lua_State* L) {
  std::fprintf(stderr, "lua: unprotected error: %s\n", ErrorText(L, -1).c_str());
  std::abort();
}

struct TextReader {
  std::string_view text;
  bool done = false;
};

const char* ReadText(lua_State*, void* data, size_t* size) {
  auto* r = static_cast<TextReader*>(data);
  if (r->done) {
    *size = 0;
    return nullptr;
  }
  r->done = true;
  *size = r->text.size();
  return r->text.data();
}

}  // namespace

Result<std::unique_ptr<State>> State::New(const Context& ctx, Options opts) {
  std::unique_ptr<State> st(new State(ctx, opts));
  st->L_ = lua_newstate(&State::Allocate, st.get());
  if (st->L_ == nullptr) return Fail(errors::Wrap(ErrNotEnoughMemory, "new lua state"));
  lua_atpanic(st->L_, Panic);
  lua_sethook(st->L_, &State::CountHook, LUA_MASKCOUNT, st->interval_ > 0 ? st->interval_ : 1);
  return st;
}

State::~State() {
  // Finalizers run here under the same hook and cap; their errors are dropped by the interpreter.
  if (L_ != nullptr) lua_close(L_);
}

State& State::Of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<State*>(ud);
}

void State::SetHost(const void* key, void* value) {
  for (auto& [k, v] : hosts_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  hosts_.emplace_back(key, value);
}

void* State::Host(const void* key) const {
  for (const auto& [k, v] : hosts_) {
    if (k == key) return v;
  }
  return nullptr;
}

void* State::Allocate(void* ud, void* ptr, size_t osize, size_t nsize) noexcept {
  auto* st = static_cast<State*>(ud);
  const size_t old = ptr != nullptr ? osize : 0;  // without a block, osize names the object's type
  if (nsize == 0) {
    std::free(ptr);
    st->used_ -= old;
    return nullptr;
  }
  // Growth past the cap fails, and the interpreter turns that into a collection and, failing
  // again, "not enough memory". Shrinking always succeeds, as the interpreter requires.
  if (nsize > old && st->used_ - old + nsize > st->limit_) return nullptr;
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) return nullptr;
  st->used_ = st->used_ - old + nsize;
  return block;
}

bool State::Interrupted() {
  if (interrupted_) return true;
  Error err = ctx_.Err();
  if (!err) return false;
  interrupted_ = std::move(err);
  // From now on every instruction raises, so a script cannot catch the error with pcall and go
  // on: each frame that regains control fails at its next instruction.
  lua_sethook(L_, &State::CountHook, LUA_MASKCOUNT, 1);
  return true;
}

void State::CountHook(lua_State* L, lua_Debug*) {
  State& st = Of(L);
  if (!st.Interrupted()) return;
  // interrupted_ owns the text; this frame owns nothing the raise could skip.
  luaL_error(L, "%s", st.interrupt_message());
}

Error State::Load(std::string_view text, std::string_view chunk_name) {
  if (!lua_checkstack(L_, 1)) return errors::New("stack overflow");
  const std::string name(chunk_name);
  TextReader reader{text};
  // lua_load runs the parser protected: it reports failures by status and never raises.
  const int status = lua_load(L_, ReadText, &reader, name.c_str(), "t");
  if (status == LUA_OK) return {};
  std::string message = ErrorText(L_, -1);
  lua_pop(L_, 1);
  if (status == LUA_ERRMEM) return errors::WithCauses(std::move(message), {ErrNotEnoughMemory});
  return errors::New(std::move(message));
}

Error State::Call(int nargs, int nresults, int msgh) {
  const int status = lua_pcall(L_, nargs, nresults, msgh);
  if (status == LUA_OK) return {};
  std::string message = ErrorText(L_, -1);
  lua_pop(L_, 1);
  if (interrupted_) return errors::WithCauses(std::move(message), {interrupted_});
  if (status == LUA_ERRMEM) return errors::WithCauses(std::move(message), {ErrNotEnoughMemory});
  if (status == LUA_ERRRUN) return errors::WithCauses(std::move(message), {ErrRuntime});
  return errors::New(std::move(message));
}

}  // namespace vexmor::luart
