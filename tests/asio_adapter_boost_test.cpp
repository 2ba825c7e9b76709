// gopher/asio.h on Boost.Asio, as the gateway uses it: the callback and
// use_future tokens, the error_code beside the message, and run()
// returning once no fetch is left. (Debian's Boost has no cancellation
// slots; ids cancel there.)
#define GOPHER_ASIO_BOOST 1
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <string>

#include "gopher/asio.h"
#include "support/crowd_server.h"

namespace gopher {
namespace {

using testing_support::CrowdServer;
using testing_support::menuReply;

TEST(AsioAdapterBoost, TokensCancelByIdAndRunReturns) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  boost::asio::io_context io;
  auto engine = AsioEngine::Create(io);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string base =
      "gopher://127.0.0.1:" + std::to_string(server.port());
  std::string body;
  std::error_code menuEc = std::make_error_code(std::errc::io_error);
  engine->Fetch(base + "/1/menu/2", {},
                {.OnItem =
                     [&](const ItemView& item) {
                       MenuWriter writer(MenuWriter::Form::Text);
                       (void)writer.Add(body, item);
                     }},
                [&](std::error_code ec, FetchReport) { menuEc = ec; });
  // Cancelled through its id once it has one.
  Engine::FetchId silent = 0;
  std::error_code silentEc;
  engine->Fetch(base + "/1/silent", {},
                {.OnId = [&](Engine::FetchId id) { silent = id; }},
                [&](std::error_code ec, FetchReport) { silentEc = ec; });
  ASSERT_NE(silent, 0u);
  boost::asio::post(io, [&] { engine->engine().Cancel(silent); });
  auto refused = engine->Fetch("http://x/", {}, {}, boost::asio::use_future);
  io.run();  // returns by itself
  EXPECT_FALSE(menuEc) << menuEc.message();
  EXPECT_EQ(body, menuReply(2, false));
  EXPECT_EQ(silentEc, std::errc::operation_canceled);
  // Boost's use_future hands a std::error_code on as a value.
  auto [ec, report] = refused.get();
  EXPECT_EQ(ec, ErrorKind::Invalid);
  ASSERT_TRUE(report.Failure);
  EXPECT_EQ(report.Failure->message(), "invalid scheme for uri");
}

}  // namespace
}  // namespace gopher
