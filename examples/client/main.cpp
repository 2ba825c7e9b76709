// gopher-client: fetches one gopher URI and prints the reply, a file's bytes
// as they are, a menu as menu text or, with -json, as JSON.
//
// Both stream: a file goes from the connection to the output read by read,
// a menu item by item, through an output that is committed only when the
// whole reply has arrived (output.h). Memory stays bounded whatever the
// size of the reply.
#include <gopher/gopher.h>
#include <signal.h>  // signal, SIGPIPE, SIGXFSZ

#include <cstdlib>      // std::_Exit
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "../common/descriptors.h"
#include "../common/flags.h"
#include "../common/write.h"
#include "output.h"

namespace {

// The root menu fetched when the command line names no single URI.
constexpr std::string_view kDefaultUri = "gopher://gopher.quux.org/";

// What one read of the connection asks for. The buffer is reused from read
// to read, so that its pages are touched once, not the reply's size over.
constexpr std::size_t kReadSize = std::size_t{256} << 10;
char readBuffer[kReadSize];
// What one read of a menu asks for, and the pieces its output is handed
// on in. Measured on the 10M-line menu to a file: reads and writes of
// 1 MiB take 0.6 of the kernel's time that 256 KiB reads and 64 KiB
// writes took (a file's page cache grows in large folios for a large
// write), with no more time of our own; 4 KiB reads took a third more
// time. Pages of the buffers that a small menu does not reach are never
// touched.
constexpr std::size_t kMenuReadSize = std::size_t{1} << 20;
constexpr std::size_t kMenuPiece = std::size_t{1} << 20;

// A fatal diagnostic: one line of the log, then the end of the run.
[[noreturn]] void fatal(std::string_view message) {
  gopher::Log(message);
  std::_Exit(1);
}

bool isMenu(const gopher::Item& item) {
  return item.Type == gopher::DIRECTORY || item.Type == gopher::INDEXSEARCH;
}

// A file's bytes, unchanged, to the end of the reply.
gopher::Result<void> printFile(const gopher::Item& item,
                               const gopher::FetchOptions& options,
                               client::Output& out) {
  auto body = gopher::FetchFile(item, options);
  if (!body) return std::move(body).error();
  for (;;) {
    auto n = body->Read(readBuffer, kReadSize);
    if (!n) return std::move(n).error();
    if (*n == 0) return {};
    if (auto w = out.write({readBuffer, *n}); !w) return w;
  }
}

// A menu as menu text or JSON, then one line feed. No item is kept past
// the next: each goes into the text, which goes out when it is large
// enough.
gopher::Result<void> printMenu(const gopher::Item& item,
                               const gopher::FetchOptions& options, bool json,
                               client::Output& out) {
  auto menu = gopher::OpenDirectory(item, options);
  if (!menu) return std::move(menu).error();
  menu->SetReadSize(kMenuReadSize);
  gopher::MenuWriter writer(json ? gopher::MenuWriter::Form::JSON
                                 : gopher::MenuWriter::Form::Text);
  std::string text;
  text.reserve(2 * kMenuPiece);
  for (;;) {
    auto next = menu->Next();
    if (!next) return std::move(next).error();
    if (*next == nullptr) break;
    if (auto added = writer.Add(text, **next); !added) return added;
    if (text.size() >= kMenuPiece) {
      if (auto w = out.write(text); !w) return w;
      text.clear();
    }
  }
  if (auto finished = writer.Finish(text); !finished) return finished;
  text += '\n';
  return out.write(text);
}

}  // namespace

int main(int argc, char** argv) {
  const int closed = common::holdStandardDescriptors();
  // A closed reading end of standard output ends the run by this signal.
  ::signal(SIGPIPE, SIG_DFL);
  // Past a file size limit (ulimit -f) a write fails with EFBIG and is
  // handled as every failed write, the output taken back, where the
  // signal would end the run with part of the reply left in the file.
  ::signal(SIGXFSZ, SIG_IGN);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  bool json = false;
  common::FlagSet flags(program);
  flags.addBool("json", &json, "display gopher directory as JSON");

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (flags.parse(args)) {
    case common::FlagSet::Outcome::parsed:
      break;
    case common::FlagSet::Outcome::help:
      (void)common::writeAll(2, flags.usage());
      return 2;
    case common::FlagSet::Outcome::error:
      (void)common::writeAll(2, flags.message() + "\n" + flags.usage());
      return 2;
  }

  const std::string_view uri = flags.positional().size() == 1
                                   ? std::string_view(flags.positional()[0])
                                   : kDefaultUri;
  auto request = gopher::ParseURI(uri);
  if (!request) fatal(request.error().message());
  gopher::FetchOptions options;
  options.TLS = request->TLS;
  // The reply would have nowhere to go: said at once, as the first write
  // would have found it, before anything is fetched.
  if ((closed & (1 << 1)) != 0) fatal("write /dev/stdout: bad file descriptor");

  client::Output out(
      {.fd = 1, .errFd = 2, .spoolDir = client::spoolDirectory()});
  out.abandonOnSignals();
  gopher::Result<void> done;
  try {
    done = isMenu(request->Target)
               ? printMenu(request->Target, options, json, out)
               : printFile(request->Target, options, out);
  } catch (const std::bad_alloc&) {
    done = gopher::Error("out of memory printing the reply");
  }
  if (done) done = out.commit();
  if (!done) {
    // Nothing of this run stays on standard output, then the reason.
    out.abandon();
    fatal(done.error().message());
  }
  return 0;
}
