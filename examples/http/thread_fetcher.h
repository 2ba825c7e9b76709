// A stand-in Fetcher over the blocking calls, one thread per fetch, until
// the engine drives the gateway.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "fetcher.h"

namespace gateway {

std::unique_ptr<Fetcher> makeThreadFetcher(boost::asio::io_context& loop);

}  // namespace gateway
