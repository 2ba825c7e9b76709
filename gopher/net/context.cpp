#include "gopher/net/context.h"

#include <new>  // std::bad_alloc

#include "gopher/base/messages.h"
#include "gopher/gopher.h"
#include "gopher/net/resolve.h"

namespace gopher {

namespace detail {

std::shared_ptr<Shared> Shared::make() {
  auto shared = std::make_shared<Shared>();
  shared->resolver = std::make_shared<Resolver>();
  return shared;
}

const std::shared_ptr<Shared>& Shared::process() {
  // A static whose making throws is made again at the next call.
  static const std::shared_ptr<Shared> shared = make();
  return shared;
}

const std::shared_ptr<Shared>& ContextAccess::of(
    const Context& context) noexcept {
  return context.shared_;
}

}  // namespace detail

Result<Context> Context::Create() try {
  Context context;
  context.shared_ = detail::Shared::make();
  return context;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryMakingAContext);
}

}  // namespace gopher
