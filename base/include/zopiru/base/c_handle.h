// An owning pointer to an object of a C library, freed with that library's own function when
// dropped: `CHandle<CURL, curl_easy_cleanup>`. It moves and never copies; a null handle frees
// nothing.
#pragma once

#include <memory>

namespace zopiru::base {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace zopiru::base
