#include "warc.h"

#include <errno.h>       // errno
#include <fcntl.h>       // open, O_*
#include <sys/random.h>  // getrandom, the record IDs
#include <sys/stat.h>    // fstat
#include <unistd.h>      // pread, lseek
#include <zlib.h>        // deflate, one gzip member per record

#include <cstdio>  // std::snprintf

#include "../common/text.h"
#include "../common/write.h"
#include "manifest.h"  // Manifest::now, the stamp the manifest writes too

namespace mirror {

namespace {

gopher::Error failure(const std::string& what, int err) {
  return gopher::Error(gopher::ErrorKind::IO, what + ": " + common::reason(err),
                       err);
}

std::string recordId() {
  unsigned char b[16] = {};
  for (std::size_t got = 0; got < sizeof b;) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[64];
  std::snprintf(out, sizeof out,
                "<urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                "%02x%02x%02x%02x%02x%02x>",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// What a record's payload is, as far as the item's type says: a menu's
// bytes are menu text, the few types that name one format name it, and
// the rest are bytes.
const char* contentType(const gopher::Item& item, bool menu) {
  if (menu) return "text/gopher-menu";
  switch (static_cast<char>(item.Type)) {
    case '0':
      return "text/plain";
    case 'h':
      return "text/html";
    case 'g':
      return "image/gif";
    case 'p':
      return "image/png";
    default:
      return "application/octet-stream";
  }
}

}  // namespace

gopher::Result<std::unique_ptr<Warc>> Warc::open(const std::string& path) {
  Fd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (file.get() < 0) return failure("open " + path, errno);
  const std::size_t slash = path.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const bool gzip = path.size() > 3 && path.substr(path.size() - 3) == ".gz";
  std::unique_ptr<Warc> warc(new Warc(std::move(file), path, dir, gzip));
  struct stat st;
  if (::fstat(warc->file_.get(), &st) == 0 && st.st_size == 0) {
    const std::string info =
        "software: gopher-mirror\r\nformat: WARC File Format 1.1\r\n"
        "conformsTo: http://bibnum.bnf.fr/WARC/"
        "WARC_ISO_28500_version1-1_latestdraft.pdf\r\n";
    std::string header =
        "WARC-Type: warcinfo\r\nWARC-Record-ID: " + recordId() +
        "\r\nWARC-Date: " + Manifest::now() +
        "\r\nWARC-Filename: " + path.substr(slash + 1) +
        "\r\nContent-Type: application/warc-fields\r\n";
    if (auto w = warc->record(header, -1, info); !w)
      return std::move(w).error();
  }
  return warc;
}

gopher::Result<Warc::Reply> Warc::begin() {
  Reply reply;
  // An unnamed file beside the WARC, or else in /tmp.
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return failure("make a spool for " + path_, errno);
  reply.spool_ = Fd(fd);
  if (!reply.digest_.ok())
    return gopher::Error(gopher::ErrorKind::OutOfMemory,
                         "out of memory starting a digest");
  return reply;
}

gopher::Result<void> Warc::Reply::data(std::string_view bytes) {
  digest_.add(bytes);
  if (const int err = common::writeAll(spool_.get(), bytes))
    return failure("write a spool of the WARC", err);
  size_ += bytes.size();
  return {};
}

std::string Warc::targetURI(const gopher::Item& item) {
  auto uri = gopher::ToURI(item);
  return uri ? *uri : "";
}

gopher::Result<void> Warc::finish(const gopher::Item& item, bool menu,
                                  Reply& reply) {
  const std::string uri = targetURI(item);
  if (uri.empty())
    return gopher::Error(gopher::ErrorKind::Invalid,
                         "no URI names the item for the WARC");
  const std::string replySha = reply.digest_.finish();
  std::string header = "WARC-Type: resource\r\nWARC-Record-ID: " + recordId() +
                       "\r\nWARC-Target-URI: " + uri +
                       "\r\nWARC-Date: " + Manifest::now() +
                       "\r\nContent-Type: " + contentType(item, menu) +
                       "\r\nWARC-Block-Digest: " + replySha +
                       "\r\nWARC-Payload-Digest: " + replySha + "\r\n";
  // The spool's bytes are the block; its length goes in the header.
  header += "Content-Length: " + std::to_string(reply.size_) + "\r\n";
  std::lock_guard<std::mutex> lock(mu_);
  return record(header, reply.spool_.get(), {});
}

// One record, as one gzip member: "WARC/1.1", the header (with a
// Content-Length of the block unless it has one), a blank line, the block
// (from `spool` when it is a descriptor, else `block`), and two CR LF.
gopher::Result<void> Warc::record(const std::string& fields, int spool,
                                  std::string_view block) {
  std::string head = "WARC/1.1\r\n" + fields;
  if (spool < 0)
    head += "Content-Length: " + std::to_string(block.size()) + "\r\n";
  head += "\r\n";
  z_stream z{};
  if (gzip_ &&
      deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return gopher::Error(gopher::ErrorKind::OutOfMemory,
                         "out of memory compressing a WARC record");
  // A record that cannot be written whole is cut off again, so that the
  // file still ends with a whole record.
  const off_t before = ::lseek(file_.get(), 0, SEEK_END);
  const auto put = [&](std::string_view bytes) -> gopher::Result<void> {
    if (const int err = common::writeAll(file_.get(), bytes))
      return failure("write " + path_, err);
    return {};
  };
  std::string out(gzip_ ? 64 * 1024 : 0, '\0');
  const auto pump = [&](std::string_view in,
                        int flush) -> gopher::Result<void> {
    if (!gzip_) return put(in);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      if (auto w = put(std::string_view(out.data(), out.size() - z.avail_out));
          !w)
        return w;
    } while (z.avail_out == 0);
    return {};
  };
  gopher::Result<void> done = pump(head, Z_NO_FLUSH);
  if (done && spool >= 0) {
    std::string piece(64 * 1024, '\0');
    for (off_t at = 0; done;) {
      const ssize_t n = ::pread(spool, piece.data(), piece.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        done = failure("read a spool of the WARC", errno);
        break;
      }
      if (n == 0) break;
      at += n;
      done = pump(std::string_view(piece.data(), static_cast<std::size_t>(n)),
                  Z_NO_FLUSH);
    }
  } else if (done) {
    done = pump(block, Z_NO_FLUSH);
  }
  if (done) done = pump("\r\n\r\n", Z_FINISH);
  if (gzip_) deflateEnd(&z);
  if (!done && before >= 0) (void)::ftruncate(file_.get(), before);
  return done;
}

}  // namespace mirror
