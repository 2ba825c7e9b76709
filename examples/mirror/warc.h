// Every reply of a run as WARC 1.1 records (ISO 28500): for each fetch a
// "resource" record, the reply's bytes exactly as they came (menus
// included), with WARC-Target-URI (the item's gopher URI, which holds the
// whole request: its selector), WARC-Date, a Content-Type by the item's
// type, WARC-Block-Digest and WARC-Payload-Digest (SHA-1, base 32). No
// "request" record: tools that index WARC files read every one as HTTP,
// and a gopher request is no more than its URI says. Each record is one
// gzip member in a file whose name ends in ".gz", and plain otherwise. A
// reply is spooled to an unnamed temporary file while it comes, so that
// fetches in parallel never interleave their records and memory stays
// small.
#pragma once

#include <gopher/gopher.h>

#include <cstdint>      // std::uint64_t
#include <memory>       // std::unique_ptr
#include <mutex>        // std::mutex
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "digest.h"
#include "store.h"

namespace mirror {

class Warc {
 public:
  // Opens `path` for appending (a resumed run adds to it), and writes a
  // warcinfo record when the file is new. A name ending in ".gz" is
  // written compressed.
  static gopher::Result<std::unique_ptr<Warc>> open(const std::string& path);

  // The reply to one fetch, on its way to the file.
  class Reply {
   public:
    [[nodiscard]] gopher::Result<void> data(std::string_view bytes);

   private:
    friend class Warc;
    Fd spool_;
    std::uint64_t size_ = 0;
    Digest digest_;
  };

  // A spool for the reply to `item`.
  [[nodiscard]] gopher::Result<Reply> begin();
  // Writes the resource record of a fetch that has ended well; `menu`
  // gives it the content type of a menu, else the item's type does.
  [[nodiscard]] gopher::Result<void> finish(const gopher::Item& item, bool menu,
                                            Reply& reply);

  // The URI a record names an item by, gopher::ToURI's; empty for an item
  // no URI can name (a host or port a URI cannot carry).
  static std::string targetURI(const gopher::Item& item);

 private:
  Warc(Fd file, std::string path, std::string dir, bool gzip)
      : file_(std::move(file)),
        path_(std::move(path)),
        dir_(std::move(dir)),
        gzip_(gzip) {}
  gopher::Result<void> record(const std::string& header, int spool,
                              std::string_view block);

  Fd file_;
  std::string path_, dir_;
  bool gzip_;
  std::mutex mu_;
};

}  // namespace mirror
