#include "gopher/detail/fetch.h"

#include <memory>       // std::make_unique
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/item.h"
#include "gopher/detail/lines.h"
#include "gopher/detail/log.h"
#include "gopher/detail/number.h"
#include "gopher/detail/quote.h"
#include "gopher/detail/tcp.h"
#if GOPHER_WITH_TLS
#include "gopher/detail/tls.h"
#endif
#include "gopher/detail/uri.h"
#include "gopher/gopher.h"

namespace gopher {

Stream::Stream(std::unique_ptr<detail::Source> source) noexcept
    : source_(std::move(source)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Result<std::size_t> Stream::Read(char* buf, std::size_t n) {
  if (!source_) return Error("read from a moved-from stream");
  return source_->read(buf, n);
}

namespace {

constexpr std::int64_t kDefaultPort = 70;

std::optional<Error> checkSelector(const Item& item) {
  if (item.Selector.find_first_of("\r\n") != std::string::npos)
    return Error("selector holds CR or LF");
  return std::nullopt;
}

// What is refused before anything is opened.
std::optional<Error> checkRequest(const Item& item,
                                  const FetchOptions& options) {
  if (options.TLS && !SupportsTLS())
    return Error("tls is not supported by this build");
  return checkSelector(item);
}

// Connects to the item's server, over TLS if asked, and sends its request
// in one write.
Result<std::unique_ptr<detail::Transport>> request(
    const Item& item, const FetchOptions& options) {
  auto conn = detail::dial(detail::joinHostPort(item.Host, item.Port),
                           {options.ConnectTimeout, options.IdleTimeout});
  if (!conn) return std::move(conn).error();
  std::unique_ptr<detail::Transport> transport;
  if (options.TLS) {
#if GOPHER_WITH_TLS
    auto tls =
        detail::startTls(std::move(*conn), item.Host, options.ConnectTimeout);
    if (!tls) return std::move(tls).error();
    transport = std::move(*tls);
#else
    return Error("tls is not supported by this build");
#endif
  } else {
    transport = std::make_unique<detail::Conn>(std::move(*conn));
  }
  std::string req;
  req.reserve(item.Selector.size() + 2);
  req += item.Selector;
  req += "\r\n";
  if (auto err = transport->writeAll(req)) return std::move(*err);
  return transport;
}

void logRefusal(std::string_view line, const Error& error) {
  std::string message = "Error parsing ";
  detail::appendQuoted(message, line);
  message += ": ";
  detail::appendQuoted(message, error.message());
  detail::logLine(message);
}

// The host part of a URI as host and port: the Part's rule, except that a
// bracketed IPv6 literal keeps its colons.
Result<std::pair<std::string, std::int64_t>> splitHostPart(
    std::string_view part) {
  std::string_view host = part, port;
  bool hasPort = false;
  if (!part.empty() && part[0] == '[') {
    // The URI parser has made sure of the ']' and of what may follow it.
    const std::size_t close = part.rfind(']');
    host = part.substr(1, close - 1);
    if (close + 1 < part.size()) {
      port = part.substr(close + 2);
      hasPort = true;
    }
  } else if (const std::size_t colon = part.find(':');
             colon != std::string_view::npos &&
             part.find(':', colon + 1) == std::string_view::npos) {
    host = part.substr(0, colon);
    port = part.substr(colon + 1);
    hasPort = true;
  } else {
    host = part.substr(0, colon);
  }
  if (!hasPort) return std::pair{std::string(host), kDefaultPort};
  auto number = detail::parseInteger(port, 32);
  if (!number) return std::move(number).error();
  return std::pair{std::string(host), *number};
}

}  // namespace

namespace detail {

// Reads a menu reply from any source; FetchDirectory gives it a connection.
Result<Directory> readMenu(Source& source) {
  LineReader reader(source);
  Directory dir;
  std::string_view line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Status::line:
        break;
      case LineReader::Status::end:
        return dir;
      case LineReader::Status::tooLong:
        return Error("menu line too long");
      case LineReader::Status::failed:
        return reader.error();
    }
    line = trimLineEnds(line);
    if (line.empty()) continue;
    if (line.size() == 1 && line[0] == END) return dir;
    auto item = ParseItem(line);
    if (item)
      dir.Items.push_back(std::move(*item));
    else
      logRefusal(line, item.error());
  }
}

}  // namespace detail

bool SupportsTLS() noexcept { return GOPHER_WITH_TLS != 0; }

Result<Stream> FetchFile(const Item& item) {
  return FetchFile(item, FetchOptions{});
}

Result<Stream> FetchFile(const Item& item, const FetchOptions& options) {
  if (item.Type == DIRECTORY)
    return Error("cannot fetch a directory as a file");
  if (auto err = checkRequest(item, options)) return std::move(*err);
  auto transport = request(item, options);
  if (!transport) return std::move(transport).error();
  return Stream(std::move(*transport));
}

Result<Directory> FetchDirectory(const Item& item) {
  return FetchDirectory(item, FetchOptions{});
}

Result<Directory> FetchDirectory(const Item& item,
                                 const FetchOptions& options) {
  if (!detail::isDirectoryLike(item))
    return Error("cannot fetch a file as a directory");
  if (auto err = checkRequest(item, options)) return std::move(*err);
  auto transport = request(item, options);
  if (!transport) return std::move(transport).error();
  return detail::readMenu(**transport);
}

namespace detail {

Result<Request> requestFor(std::string_view uri) {
  auto parsed = parseUri(uri);
  if (!parsed) return std::move(parsed).error();
  const bool tls = parsed->scheme == "gophers" && SupportsTLS();
  if (parsed->scheme != "gopher" && !tls)
    return Error("invalid scheme for uri");

  auto hostPort = splitHostPart(parsed->host);
  if (!hostPort) return std::move(hostPort).error();

  Item item;
  item.Host = std::move(hostPort->first);
  item.Port = hostPort->second;
  std::string_view path = parsed->path;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  if (path.size() > 2) {
    item.Type = ItemType{static_cast<std::uint8_t>(path[0])};
    item.Selector.assign(path.substr(1));
    if (!parsed->rawQuery.empty()) {
      item.Selector += TAB;
      item.Selector += parsed->rawQuery;
    }
  } else if (path.size() == 1) {
    item.Type = ItemType{static_cast<std::uint8_t>(path[0])};
  } else {
    item.Type = DIRECTORY;
  }
  return Request{std::move(item), tls};
}

}  // namespace detail

Result<Response> Get(std::string_view uri) { return Get(uri, FetchOptions{}); }

Result<Response> Get(std::string_view uri, const FetchOptions& options) {
  auto request = detail::requestFor(uri);
  if (!request) return std::move(request).error();
  const Item& item = request->item;
  FetchOptions settings = options;
  settings.TLS = request->tls;

  Response response;
  response.Type = item.Type;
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
}

}  // namespace gopher
