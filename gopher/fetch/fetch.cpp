/*
 * Blocking fetches on the caller's thread, run by the fetch machine: planFor checks the request
 * and turns the options into a plan, BlockingFetch::open drives it until the request is sent, and
 * the fetch comes back as a Stream whose reads drive the same machine through the reply. The file
 * and directory calls differ in the item types they accept and in what they wrap around that
 * Stream. Get parses a URI and chooses between them. Errors come back as Results, std::bad_alloc
 * included.
 */
#include <memory>       // std::unique_ptr
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/base/cancel.h"
#include "gopher/fetch/blocking.h"
#include "gopher/gopher.h"
#include "gopher/text/items.h"

namespace gopher {

namespace detail {

// The one way the library makes a Stream, whose constructor is private so
// that the public interface shows no internal type.
struct StreamAccess {
  static Stream make(std::unique_ptr<Source> source) {
    return Stream(std::move(source));
  }
};

}  // namespace detail

Stream::Stream(std::unique_ptr<Source> source) noexcept
    : source_(std::move(source)) {}
// Moving leaves source_ null; Read tests for that, so a moved-from Stream gives an error.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

// The transport builds its messages as it fails: without memory for one,
// the failure is that.
Result<std::size_t> Stream::Read(char* buf, std::size_t n) try {
  if (!source_)
    return Error(ErrorKind::Invalid,
                 Error::Static{&detail::messages::readFromAMovedFromStream});
  return source_->Read(buf, n);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAReply);
}

namespace {

// Runs the fetch's machine to its reply, here, waiting in poll, and hands
// back the fetch as a stream of the reply, unread.
Result<Stream> request(const Item& item, const FetchOptions& options) {
  // planFor refuses CR or LF in the selector, TLS in a build without it, and a stop already
  // requested, so nothing is opened for those. It also fixes the deadline, which therefore counts
  // from here and covers waits for the reply too.
  auto plan = detail::planFor(item, options);
  if (!plan) return std::move(plan).error();
  auto cancel = detail::Cancel::watch(options.Stop);
  if (!cancel) return std::move(cancel).error();
  // BlockingFetch keeps the stop, so one that comes after this returns still ends a read of the
  // Stream.
  auto fetch =
      detail::BlockingFetch::open(std::move(*plan), std::move(*cancel));
  if (!fetch) return std::move(fetch).error();
  return detail::StreamAccess::make(std::move(*fetch));
}

}  // namespace

bool SupportsTLS() noexcept { return GOPHER_WITH_TLS != 0; }

Result<Stream> FetchFile(const Item& item) {
  return FetchFile(item, FetchOptions{});
}

Result<Stream> FetchFile(const Item& item, const FetchOptions& options) try {
  if (item.Type == DIRECTORY)
    return Error(ErrorKind::Invalid, "cannot fetch a directory as a file");
  return request(item, options);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryFetchingAFile);
}

Result<MenuReader> OpenDirectory(const Item& item,
                                 const FetchOptions& options) try {
  if (!detail::isDirectoryLike(item))
    return Error(ErrorKind::Invalid, "cannot fetch a file as a directory");
  auto stream = request(item, options);
  if (!stream) return std::move(stream).error();
  return MenuReader(std::move(*stream), options.OnRefused);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryFetchingAMenu);
}

Result<Directory> FetchDirectory(const Item& item) {
  return FetchDirectory(item, FetchOptions{});
}

Result<Directory> FetchDirectory(const Item& item,
                                 const FetchOptions& options) try {
  auto menu = OpenDirectory(item, options);
  if (!menu) return std::move(menu).error();
  Directory dir;
  for (;;) {
    auto next = menu->Next();
    // An error midway discards dir, so the caller never takes a cut-off menu for a complete one.
    if (!next) return std::move(next).error();
    if (*next == nullptr) return dir;
    auto item = (*next)->ToItem();
    if (!item)
      return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
    dir.Items.push_back(std::move(*item));
  }
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
}

Result<Response> Get(std::string_view uri) { return Get(uri, FetchOptions{}); }

Result<Response> Get(std::string_view uri, const FetchOptions& options) try {
  auto request = ParseURI(uri);
  if (!request) return std::move(request).error();
  const Item& item = request->Target;
  // A copy, because what the URI says about TLS replaces the caller's setting.
  FetchOptions settings = options;
  settings.TLS = request->TLS;

  Response response;
  response.Type = item.Type;
  // Dir is filled by reading the menu to its end here; Body is a Stream still to be read, so its
  // errors may come after Get has succeeded.
  if (detail::isDirectoryLike(item)) {
    auto dir = FetchDirectory(item, settings);
    if (!dir) return std::move(dir).error();
    response.Dir = std::move(*dir);
  } else {
    auto body = FetchFile(item, settings);
    if (!body) return std::move(body).error();
    response.Body = std::move(*body);
  }
  return response;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryFetchingAURI);
}

}  // namespace gopher
