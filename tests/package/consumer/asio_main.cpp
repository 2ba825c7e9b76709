// A program on Asio that uses the installed adapter, gopher/asio.h, with
// standalone Asio, or Boost.Asio when GOPHER_ASIO_BOOST is defined.
#include <gopher/asio.h>

#include <iostream>
#include <string>

#if defined(GOPHER_ASIO_BOOST)
namespace net = boost::asio;
#else
namespace net = asio;
#endif

int main() {
  net::io_context io;
  auto engine = gopher::AsioEngine::Create(io);
  if (!engine) return 1;
  std::string said = "no completion";
  engine->Fetch("http://gopher.example/", {}, {},
                [&](std::error_code ec, gopher::FetchReport report) {
                  said = report.Failure ? report.Failure->message() : "fetched";
                  if (ec != gopher::ErrorKind::Invalid) said += " (wrong code)";
                });
  io.run();  // returns by itself once the fetch has ended
  std::cout << said << '\n';
  return 0;
}
