// The Fetcher on the library's engine, driven from the gateway's Asio loop
// by the installed adapter, gopher/asio.h.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>  // std::unique_ptr

#include "fetcher.h"

namespace gateway {

gopher::Result<std::unique_ptr<Fetcher>> makeEngineFetcher(
    boost::asio::io_context& loop);

}  // namespace gateway
