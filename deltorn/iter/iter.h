#pragma once
// The iterator family through which every log file, listing and action list is streamed. The end
// of input is the error ErrEOF, told apart from a failure by identity: a loop reads until Next
// fails and then asks whether the failure was ErrEOF.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/errors/errors.h"

namespace deltorn::iter {

using vexmor::Error;
using vexmor::Result;

inline const Error ErrEOF = vexmor::errors::New("EOF");

inline bool IsEOF(const Error& err) { return vexmor::errors::Is(err, ErrEOF); }

// One thread at a time. After Next reported ErrEOF it keeps reporting it; Close releases what the
// iterator holds and may be called once.
template <typename T>
class Iter {
 public:
  virtual ~Iter() = default;
  virtual Error Close() = 0;
  // The next element, ErrEOF at the end, or the failure of what the iterator reads.
  virtual Result<T> Next() = 0;
};

template <typename T>
using IterPtr = std::unique_ptr<Iter<T>>;

// Walks a list it owns; Close does nothing.
template <typename T>
class SliceIter final : public Iter<T> {
 public:
  explicit SliceIter(std::vector<T> items) : actions_(std::move(items)) {}
  Error Close() override { return {}; }
  Result<T> Next() override {
    if (i_ >= actions_.size()) return vexmor::Fail(ErrEOF);
    return actions_[i_++];
  }

 private:
  std::vector<T> actions_;
  size_t i_ = 0;  // next index; == size once exhausted
};

template <typename T>
IterPtr<T> NewSliceIter(std::vector<T> items) {
  return std::make_unique<SliceIter<T>>(std::move(items));
}

// Maps each element of an inner iterator when it is asked for; closing closes the inner one.
template <typename From, typename To>
class MapIter final : public Iter<To> {
 public:
  MapIter(IterPtr<From> it, std::function<Result<To>(const From&)> mapper)
      : It(std::move(it)), Mapper(std::move(mapper)) {}
  Error Close() override { return It->Close(); }
  Result<To> Next() override {
    auto next = It->Next();
    if (!next) return vexmor::Fail(next.error());
    return Mapper(*next);
  }

  IterPtr<From> It;
  std::function<Result<To>(const From&)> Mapper;
};

namespace internal {
template <typename T>
std::string Describe(const T& v) {
  if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    return "{...}";
  }
}
}  // namespace internal

// fn of every element until the end, in order. A failure of fn is wrapped with
// "mapping value <element>"; any other failure of the iterator is returned. Does not close it.
template <typename T, typename F>
auto Map(Iter<T>& it, F&& fn) -> Result<std::vector<typename std::invoke_result_t<F, const T&>::value_type>> {
  std::vector<typename std::invoke_result_t<F, const T&>::value_type> out;
  for (;;) {
    auto next = it.Next();
    if (!next) {
      if (IsEOF(next.error())) return out;
      return vexmor::Fail(next.error());
    }
    auto mapped = fn(*next);
    if (!mapped) {
      return vexmor::Fail(vexmor::errors::Wrapf(mapped.error(), "mapping value {}", internal::Describe(*next)));
    }
    out.push_back(std::move(*mapped));
  }
}

// Every element until the end; closes the iterator on every way out. No iterator is an error.
template <typename T>
Result<std::vector<T>> ToSlice(IterPtr<T> it) {
  if (!it) return vexmor::Fail(vexmor::errors::New("nil iterator"));
  std::vector<T> out;
  for (;;) {
    auto next = it->Next();
    if (!next) {
      (void)it->Close();
      if (IsEOF(next.error())) return out;
      return vexmor::Fail(next.error());
    }
    out.push_back(std::move(*next));
  }
}

}  // namespace deltorn::iter
