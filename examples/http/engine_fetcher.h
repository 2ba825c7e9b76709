// The Fetcher on the library's engine, driven from the gateway's Asio loop
// through the engine's foreign-loop face: each descriptor it watches is
// waited on as an Asio stream_descriptor, its timer as an Asio timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>  // std::unique_ptr

#include "fetcher.h"

namespace gateway {

gopher::Result<std::unique_ptr<Fetcher>> makeEngineFetcher(
    boost::asio::io_context& loop);

}  // namespace gateway
