// The interpreter's string and debug libraries as scripts get them.
//
// The pattern functions (find, match, gmatch, gsub) are our own matcher with Lua 5.2's pattern
// language: the interpreter's runs inside one C call, where the count hook that ends a script at
// its deadline never fires, and a backtracking pattern can run for hours. Ours looks at the
// state's Context every few thousand steps and gives up after a step budget.
//
// Everything here is written so that a raised error may cross it: no frame owns an object with a
// destructor, so luaL_error is called directly, as the interpreter's own library does.

#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "pkg/actions/lua/base_internal.h"
#include "pkg/actions/lua/util/args.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua {
namespace {

constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;
constexpr int kMaxRecursion = 200;
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;

// Work one call may do, in steps of the matcher (about a byte looked at each), and how often the
// Context is looked at. The budget is far beyond what a sane pattern needs on the largest string
// a state can hold, and ends in seconds what the deadline does not end first.
constexpr long long kStepBudget = 1LL << 28;
constexpr long long kCheckEvery = 1LL << 14;

struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int depth;  // recursion left
  int level;  // captures open or closed so far
  long long steps;
  long long next_check;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

// Counts n steps; raises when the budget is spent or the Context has ended.
void Step(MatchState* ms, long long n = 1) {
  ms->steps += n;
  if (ms->steps < ms->next_check) return;
  ms->next_check = ms->steps + kCheckEvery;
  luart::State& st = luart::State::Of(ms->L);
  if (st.Interrupted()) luaL_error(ms->L, "%s", st.interrupt_message());
  if (ms->steps > kStepBudget) luaL_error(ms->L, "pattern too complex (step budget of matching spent)");
}

void Init(MatchState* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
  ms->L = L;
  ms->depth = kMaxRecursion;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->steps = 0;
  ms->next_check = 0;  // the first step looks at once: a call made after the deadline fails
}

int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

int CaptureToClose(MatchState* ms) {
  for (int level = ms->level - 1; level >= 0; level--) {
    if (ms->capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do {  // look for the closing ']'
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && p < ms->p_end) p++;  // an escape such as "%]"
      } while (*p != ']');
      return p + 1;
    default: return p;
  }
}

bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c) != 0; break;
    case 'c': res = std::iscntrl(c) != 0; break;
    case 'd': res = std::isdigit(c) != 0; break;
    case 'g': res = std::isgraph(c) != 0; break;
    case 'l': res = std::islower(c) != 0; break;
    case 'p': res = std::ispunct(c) != 0; break;
    case 's': res = std::isspace(c) != 0; break;
    case 'u': res = std::isupper(c) != 0; break;
    case 'w': res = std::isalnum(c) != 0; break;
    case 'x': res = std::isxdigit(c) != 0; break;
    case 'z': res = c == 0; break;
    default: return cl == c;
  }
  return std::islower(cl) != 0 ? res : !res;
}

// p points at the '[' of a set and ec at its closing ']'.
bool MatchBracketClass(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool SingleMatch(MatchState* ms, const char* s, const char* p, const char* ep) {
  if (s >= ms->src_end) return false;
  const int c = static_cast<unsigned char>(*s);
  switch (*p) {
    case '.': return true;
    case kEsc: return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
    case '[': return MatchBracketClass(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  const char b = *p, e = *(p + 1);
  int cont = 1;
  const char* start = s;
  while (++s < ms->src_end) {
    if (*s == e) {
      if (--cont == 0) {
        Step(ms, s - start);
        return s + 1;
      }
    } else if (*s == b) {
      cont++;
    }
  }
  Step(ms, s - start);
  return nullptr;
}

const char* Match(MatchState* ms, const char* s, const char* p);

const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  while (SingleMatch(ms, s + i, p, ep)) i++;
  Step(ms, i);
  for (; i >= 0; i--) {  // try with the longest repetition first
    if (const char* res = Match(ms, s + i, ep + 1)) return res;
  }
  return nullptr;
}

const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* res = Match(ms, s, ep + 1)) return res;
    if (!SingleMatch(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
  const int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = Match(ms, s, p);
  if (res == nullptr) ms->level--;
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  const int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = Match(ms, s, p);
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  const auto len = static_cast<size_t>(ms->capture[l].len);
  Step(ms, static_cast<long long>(len / 16));
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

const char* Match(MatchState* ms, const char* s, const char* p) {
  if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
init:
  Step(ms);
  if (p != ms->p_end) {
    switch (*p) {
      case '(':
        s = *(p + 1) == ')' ? StartCapture(ms, s, p + 2, kCapPosition) : StartCapture(ms, s, p + 1, kCapUnfinished);
        break;
      case ')': s = EndCapture(ms, s, p + 1); break;
      case '$':
        if (p + 1 != ms->p_end) goto dflt;
        s = s == ms->src_end ? s : nullptr;
        break;
      case kEsc:
        switch (*(p + 1)) {
          case 'b':
            s = MatchBalance(ms, s, p + 2);
            if (s != nullptr) {
              p += 4;
              goto init;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(ms, p);
            const char previous = s == ms->src_init ? '\0' : *(s - 1);
            // At the end of the subject the interpreter's strings hold a terminating zero.
            const char current = s < ms->src_end ? *s : '\0';
            if (!MatchBracketClass(static_cast<unsigned char>(previous), p, ep - 1) &&
                MatchBracketClass(static_cast<unsigned char>(current), p, ep - 1)) {
              p = ep;
              goto init;
            }
            s = nullptr;
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            s = MatchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              goto init;
            }
            break;
          default: goto dflt;
        }
        break;
      default:
      dflt : {
        const char* ep = ClassEnd(ms, p);
        if (!SingleMatch(ms, s, p, ep)) {
          if (*ep == '*' || *ep == '?' || *ep == '-') {  // accepts an empty match
            p = ep + 1;
            goto init;
          }
          s = nullptr;
        } else {
          switch (*ep) {
            case '?':
              if (const char* res = Match(ms, s + 1, ep + 1)) {
                s = res;
              } else {
                p = ep + 1;
                goto init;
              }
              break;
            case '+': s = MaxExpand(ms, s + 1, p, ep); break;
            case '*': s = MaxExpand(ms, s, p, ep); break;
            case '-': s = MinExpand(ms, s, p, ep); break;
            default:
              s++;
              p = ep;
              goto init;
          }
        }
        break;
      }
    }
  }
  ms->depth++;
  return s;
}

void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index");
    lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));  // the whole match
    return;
  }
  const ptrdiff_t l = ms->capture[i].len;
  if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
  if (l == kCapPosition) {
    lua_pushnumber(ms->L, static_cast<lua_Number>(ms->capture[i].init - ms->src_init + 1));
  } else {
    lua_pushlstring(ms->L, ms->capture[i].init, static_cast<size_t>(l));
  }
}

int PushCaptures(MatchState* ms, const char* s, const char* e) {
  const int n = ms->level == 0 && s != nullptr ? 1 : ms->level;
  luaL_checkstack(ms->L, n, "too many captures");
  for (int i = 0; i < n; i++) PushOneCapture(ms, i, s, e);
  return n;
}

bool NoSpecials(const char* p, size_t l) {
  size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, kSpecials) != nullptr) return false;
    upto += std::strlen(p + upto) + 1;  // a pattern may hold zeros
  } while (upto <= l);
  return true;
}

// An optional position or count argument, read without the interpreter's conversion (which keeps
// only the low 32 bits of a number beyond the int range) and clamped to what a string can hold.
ptrdiff_t OptSize(lua_State* L, int arg, ptrdiff_t def) {
  if (lua_isnoneornil(L, arg)) return def;
  const lua_Number n = luaL_checknumber(L, arg);
  if (std::isnan(n)) luaL_argerror(L, arg, "number has no integer representation");
  constexpr auto kLimit = static_cast<lua_Number>(PTRDIFF_MAX / 2);
  return static_cast<ptrdiff_t>(std::trunc(n < -kLimit ? -kLimit : n > kLimit ? kLimit : n));
}

size_t RelativePosition(ptrdiff_t pos, size_t len) {
  if (pos >= 0) return static_cast<size_t>(pos);
  if (static_cast<size_t>(-pos) > len) return 0;
  return len - static_cast<size_t>(-pos) + 1;
}

// A plain search, counting its comparisons against the budget.
const char* FindPlain(MatchState* ms, const char* s, size_t ls, const char* p, size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  const char first = *p;
  const char* end = s + (ls - lp) + 1;  // candidates start before end
  for (const char* at = s; at < end;) {
    at = static_cast<const char*>(std::memchr(at, first, static_cast<size_t>(end - at)));
    if (at == nullptr) return nullptr;
    Step(ms, 1 + static_cast<long long>(lp / 16));
    if (std::memcmp(at + 1, p + 1, lp - 1) == 0) return at;
    at++;
  }
  return nullptr;
}

int FindAux(lua_State* L, bool find) {
  size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = RelativePosition(OptSize(L, 3, 1), ls);
  if (init < 1) {
    init = 1;
  } else if (init > ls + 1) {
    lua_pushnil(L);
    return 1;
  }
  MatchState ms;
  if (find && (lua_toboolean(L, 4) != 0 || NoSpecials(p, lp))) {
    Init(&ms, L, s, ls, p, lp);
    if (const char* hit = FindPlain(&ms, s + init - 1, ls - init + 1, p, lp)) {
      lua_pushnumber(L, static_cast<lua_Number>(hit - s + 1));
      lua_pushnumber(L, static_cast<lua_Number>(hit - s + static_cast<ptrdiff_t>(lp)));
      return 2;
    }
  } else {
    const bool anchor = lp > 0 && *p == '^';
    if (anchor) {
      p++;
      lp--;
    }
    Init(&ms, L, s, ls, p, lp);
    const char* s1 = s + init - 1;
    do {
      ms.level = 0;
      if (const char* res = Match(&ms, s1, p)) {
        if (!find) return PushCaptures(&ms, s1, res);
        lua_pushnumber(L, static_cast<lua_Number>(s1 - s + 1));
        lua_pushnumber(L, static_cast<lua_Number>(res - s));
        return PushCaptures(&ms, nullptr, nullptr) + 2;
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindAux(L, true); }
int MatchFn(lua_State* L) { return FindAux(L, false); }

int GmatchAux(lua_State* L) {
  size_t ls = 0, lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  MatchState ms;
  Init(&ms, L, s, ls, p, lp);
  for (const char* src = s + static_cast<size_t>(lua_tonumber(L, lua_upvalueindex(3))); src <= ms.src_end; src++) {
    ms.level = 0;
    if (const char* e = Match(&ms, src, p)) {
      ptrdiff_t next = e - s;
      if (e == src) next++;  // an empty match: move on at least one position
      lua_pushnumber(L, static_cast<lua_Number>(next));
      lua_replace(L, lua_upvalueindex(3));
      return PushCaptures(&ms, src, e);
    }
  }
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushnumber(L, 0);
  lua_pushcclosure(L, GmatchAux, 3);
  return 1;
}

void AddString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  size_t l = 0;
  const char* news = lua_tolstring(ms->L, 3, &l);
  for (size_t i = 0; i < l; i++) {
    if (news[i] != kEsc) {
      luaL_addchar(b, news[i]);
      continue;
    }
    i++;  // the escape; the text's terminating zero stands after a trailing one
    if (!std::isdigit(static_cast<unsigned char>(news[i]))) {
      if (news[i] != kEsc) luaL_error(ms->L, "invalid use of '%c' in replacement string", kEsc);
      luaL_addchar(b, news[i]);
    } else if (news[i] == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      PushOneCapture(ms, news[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:  // a string or a number
      AddString(ms, b, s, e);
      return;
  }
  if (lua_toboolean(L, -1) == 0) {  // nil or false keeps the original text
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (lua_isstring(L, -1) == 0) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  size_t srcl = 0, lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const int tr = lua_type(L, 3);
  // A negative limit means none, as with the interpreter's own (which reads it as a huge size).
  ptrdiff_t max_s = OptSize(L, 4, static_cast<ptrdiff_t>(srcl) + 1);
  if (max_s < 0) max_s = PTRDIFF_MAX;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    p++;
    lp--;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  MatchState ms;
  Init(&ms, L, src, srcl, p, lp);
  ptrdiff_t n = 0;
  while (n < max_s) {
    ms.level = 0;
    const char* e = Match(&ms, src, p);
    if (e != nullptr) {
      n++;
      AddValue(&ms, &b, src, e, tr);
    }
    if (e != nullptr && e > src) {
      src = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
  luaL_pushresult(&b);
  lua_pushnumber(L, static_cast<lua_Number>(n));
  return 2;
}

// string.rep over the interpreter's own, which reads a count beyond the int range by its low 32
// bits and returns a wrong string without a word.
int Rep(lua_State* L) {
  luaL_checkstring(L, 1);
  const int64_t n = util::CheckInteger(L, 2);
  luaL_argcheck(L, n >= INT_MIN && n <= INT_MAX, 2, "count out of range");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

}  // namespace

int StringOpen(lua_State* L) {
  luaopen_string(L);
  const luaL_Reg own[] = {{"find", Find}, {"match", MatchFn}, {"gmatch", Gmatch}, {"gsub", Gsub}, {nullptr, nullptr}};
  luaL_setfuncs(L, own, 0);
  lua_getfield(L, -1, "rep");
  lua_pushcclosure(L, Rep, 1);
  lua_setfield(L, -2, "rep");
  return 1;
}

int DebugOpen(lua_State* L) {
  luaopen_debug(L);
  lua_createtable(L, 0, 2);
  for (const char* name : {"traceback", "getinfo"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  return 1;
}

}  // namespace vexmor::actions::lua
