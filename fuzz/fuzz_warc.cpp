// Any items and replies, the replies in pieces of any size: the WARC the
// mirror writes reads, by a strict reader here, as one gzip member per
// record, each "WARC/1.1", header lines of a name and a value, a blank
// line, exactly Content-Length bytes of block and two CR LF; each record's
// block and payload digests are the SHA-1 of its block; record IDs are
// unique and every WARC-Concurrent-To names one of them. Each fetch is
// there as a record of its reply's bytes, naming a URI that reads back as
// the item. Record types may be any.
// Items are those a fetch sends: no CR or LF, no "URL:" link, no terminal
// session.
//
// The input is items: a byte of flags (bit 0 a menu; the type byte is the
// rest, shifted), the selector's length and bytes, two bytes of the
// reply's length, its bytes, and the size of the pieces it comes in.
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "examples/mirror/warc.h"
#include "gopher/gopher.h"

namespace {

namespace fs = std::filesystem;

struct Record {
  std::map<std::string, std::string> fields;
  std::string block;
};

std::string sha1(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out = "sha1:";
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : md) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) !=
            std::string_view::npos)
      return false;
  return true;
}

// One record from one whole gzip member's bytes, or abort.
Record parse(std::string_view text) {
  constexpr std::string_view kVersion = "WARC/1.1\r\n";
  if (!text.starts_with(kVersion)) std::abort();
  text.remove_prefix(kVersion.size());
  Record r;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon)) ||
        line.size() < colon + 2 || line[colon + 1] != ' ')
      std::abort();
    const std::string_view value = line.substr(colon + 2);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string_view::npos)
      std::abort();
    if (!r.fields.emplace(line.substr(0, colon), value).second) std::abort();
  }
  auto length = r.fields.find("Content-Length");
  if (length == r.fields.end() || length->second.empty() ||
      length->second.find_first_not_of("0123456789") != std::string::npos ||
      (length->second.size() > 1 && length->second[0] == '0'))
    std::abort();
  const std::size_t n = std::stoull(length->second);
  if (text.size() != n + 4 || text.substr(n) != "\r\n\r\n") std::abort();
  r.block = text.substr(0, n);
  for (const char* digest : {"WARC-Block-Digest", "WARC-Payload-Digest"})
    if (auto d = r.fields.find(digest);
        d != r.fields.end() && d->second != sha1(r.block))
      std::abort();
  if (r.fields.count("WARC-Type") == 0 || r.fields.count("WARC-Date") == 0)
    std::abort();
  return r;
}

// Every record of the file, each its own gzip member.
std::vector<Record> read(const std::string& file) {
  std::vector<Record> out;
  std::string z;
  {
    std::ifstream in(file, std::ios::binary);
    z.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t at = 0;
  while (at < z.size()) {
    z_stream s{};
    if (inflateInit2(&s, 15 + 16) != Z_OK) std::abort();
    s.next_in = reinterpret_cast<Bytef*>(z.data() + at);
    s.avail_in = static_cast<uInt>(z.size() - at);
    std::string text;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      rc = inflate(&s, Z_NO_FLUSH);
      text.append(buf, sizeof buf - s.avail_out);
    }
    if (rc != Z_STREAM_END) std::abort();
    at = z.size() - s.avail_in;
    inflateEnd(&s);
    out.push_back(parse(text));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const fs::path dir = [] {
    std::string t = fs::temp_directory_path() / "fuzz_warc.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
    return fs::path(t);
  }();
  const std::string file = dir / "run.warc.gz";
  fs::remove(file);
  struct Fetched {
    gopher::Item item;
    std::string reply;
  };
  std::vector<Fetched> fetched;
  {
    auto warc = mirror::Warc::open(file).value();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 5) {
      const auto flags = static_cast<unsigned char>(in[0]);
      const bool menu = (flags & 1) != 0;
      const std::size_t n = std::min<std::size_t>(
          static_cast<unsigned char>(in[1]), in.size() - 2);
      gopher::Item item;
      item.Type = static_cast<gopher::ItemType>(flags >> 1);
      item.Selector = std::string(in.substr(2, n));
      item.Host = "127.0.0.1";
      item.Port = 7070;
      in.remove_prefix(2 + n);
      if (in.size() < 3) break;
      // What no fetch sends, nor the mirror fetches: a link out of Gopher.
      const bool sendable =
          item.Selector.find_first_of("\r\n") == std::string::npos &&
          !item.Selector.starts_with("URL:") && item.Type != gopher::TELNET &&
          item.Type != gopher::TN3270;
      const std::size_t m =
          std::min<std::size_t>(static_cast<unsigned char>(in[0]) * 256u +
                                    static_cast<unsigned char>(in[1]),
                                in.size() - 3);
      const std::size_t piece = 1 + static_cast<unsigned char>(in[2]);
      std::string reply(in.substr(3, m));
      in.remove_prefix(3 + m);
      if (!sendable) continue;
      auto spool = warc->begin().value();
      for (std::size_t at = 0; at < reply.size(); at += piece)
        if (!spool.data(std::string_view(reply).substr(at, piece)))
          std::abort();
      auto done = warc->finish(item, menu, spool);
      if (!done) {
        // Only an item no URI can name.
        if (!mirror::Warc::targetURI(item).empty()) std::abort();
        continue;
      }
      fetched.push_back({item, std::move(reply)});
    }
  }
  const std::vector<Record> records = read(file);
  std::set<std::string> ids;
  for (const Record& r : records) {
    auto id = r.fields.find("WARC-Record-ID");
    if (id == r.fields.end() || !id->second.starts_with("<urn:uuid:") ||
        !ids.insert(id->second).second)
      std::abort();
  }
  for (const Record& r : records)
    if (auto to = r.fields.find("WARC-Concurrent-To");
        to != r.fields.end() && ids.count(to->second) == 0)
      std::abort();
  // The file's own record first, then one a fetch: its reply's bytes,
  // under a URI that reads back as the item.
  if (records.size() != 1 + fetched.size() ||
      records[0].fields.count("WARC-Target-URI") != 0)
    std::abort();
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const Fetched& f = fetched[i];
    const Record& r = records[1 + i];
    if (r.block != f.reply) std::abort();
    auto uri = r.fields.find("WARC-Target-URI");
    if (uri == r.fields.end()) std::abort();
    auto back = gopher::ParseURI(uri->second);
    if (!back || back->Target.Selector != f.item.Selector ||
        back->Target.Host != f.item.Host || back->Target.Port != f.item.Port)
      std::abort();
  }
  return 0;
}
