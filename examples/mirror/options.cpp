/*
 * Turns the command line into Settings, or into a message that says what was wrong. The flag
 * parser first stores values, partly in the settings and partly in locals; these are then checked
 * and converted, and the URI, the aliases and the directory are read last. The first failure ends
 * the work, so later steps may rely on earlier ones, as the password step does on a checked proxy
 * scheme. Sizes and patterns have parsers of their own, which parseCommandLine() calls.
 */
#include "options.h"

#include <errno.h>   // errno
#include <fcntl.h>   // open
#include <unistd.h>  // read, close

#include <algorithm>  // std::min
#include <charconv>   // std::from_chars
#include <climits>    // LLONG_MIN, LLONG_MAX
#include <cmath>      // std::ceil
#include <cstdlib>    // std::getenv
#include <tuple>      // std::tuple

#include "../common/flags.h"
#include "../common/text.h"

namespace mirror {

namespace {

// Integers are read over the whole range and checked here, so that the
// message can give the range. A default of kUnset is shown as none.
constexpr long long kUnset = LLONG_MIN;

// Holds a pointer to the value, so it reads what the parser stored. Both bounds are inclusive.
struct Range {
  const char* flag;
  long long* value;
  long long min, max;
};

// "-flag value: why". Appended rather than "-" + ...: g++ 12 at -O3 warns
// wrongly of an overlapping copy when a literal is prepended to a string.
std::string flagError(std::string_view flag, std::string_view value,
                      std::string_view why) {
  std::string out = "-";
  out += flag;
  out += ' ';
  out += value;
  out += ": ";
  out += why;
  return out;
}

// Returns "" when the value is in range or was never given. With -j 300 it gives "-j 300: must be
// between 1 and 256".
std::string checkRange(const Range& r) {
  if (*r.value == kUnset || (*r.value >= r.min && *r.value <= r.max)) return "";
  std::string why = "must be between ";
  why += std::to_string(r.min);
  why += " and ";
  why += std::to_string(r.max);
  return flagError(r.flag, std::to_string(*r.value), why);
}

constexpr std::string_view kNotASize =
    "not a size (a number, with k, M or G after it)";

// A URI without "scheme://" before its first '/', such as "host:70/1/".
bool lacksScheme(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  return sep == std::string_view::npos || uri.find('/') < sep;
}

// Whether a proxy URI's scheme is socks5 or socks5h, in any case.
bool socksScheme(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  return sep != std::string_view::npos &&
         (common::equalFold(uri.substr(0, sep), "socks5") ||
          common::equalFold(uri.substr(0, sep), "socks5h"));
}

// The first line of a file, without its line end; empty with `why` set
// when it cannot be read.
std::string firstLine(const std::string& file, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "open: " + common::reason(errno);
    return "";
  }
  // A password is at most 255 bytes: a line longer than this is no
  // password, and a device that never ends must not hold the start.
  std::string text(4096, '\0');
  std::size_t got = 0;
  // One read may bring only part of the line, so reading goes on until a line end, the end of the
  // file, an error or a full buffer.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = "read: " + common::reason(errno);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    // The unread part of the buffer holds NULs, so a match can only lie in bytes already read;
    // npos is never below the count.
    if (text.find('\n') < got) break;
  }
  ::close(fd);
  // Without a line end, find() gives npos and the minimum is the count read. For "abc", CR, LF,
  // "x" the count is 6 and the LF is at 4, so 4 bytes stay and the CR is then dropped.
  text.resize(std::min(got, text.find('\n')));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // A read error keeps its own message rather than being reported as an empty line.
  if (why.empty() && text.empty()) why = "its first line is empty";
  return text;
}

// Gives the proxy URI its password from -proxy-password-file or, failing
// that, GOPHER_PROXY_PASSWORD, so that no command line shows it. The URI
// names the user (socks5h://USER@HOST:PORT); "" or why not.
std::string addPassword(std::string& proxy, const std::string& file) {
  std::string password, why;
  if (!file.empty()) {
    password = firstLine(file, why);
    // A file that was named but cannot be used is an error; the environment is not tried in its
    // place.
    if (!why.empty()) return "-proxy-password-file " + file + ": " + why;
  } else if (const char* given = std::getenv("GOPHER_PROXY_PASSWORD");
             given != nullptr && *given != '\0') {
    password = given;
  } else {
    return "";
  }
  // Relies on the caller having checked the scheme: without "://" the sum would wrap round to a
  // wrong offset.
  const std::size_t begin = proxy.find("://") + 3;
  const std::size_t at = proxy.rfind('@');
  const bool user = at != std::string::npos && at > begin;
  const bool hasOne =
      user && proxy.substr(begin, at - begin).find(':') != std::string::npos;
  // One from the environment gives way to the URI's, or to no user at all.
  if (file.empty() && (!user || hasOne)) return "";
  if (!user)
    return "-proxy-password-file: the -proxy URI names no user "
           "(socks5h://USER@HOST:PORT)";
  if (hasOne) return "-proxy-password-file: the -proxy URI has a password";
  // Built by appending: g++'s -O3 warns of an overlap in "..." + string.
  std::string encoded = ":";
  encoded += common::percentEncoded(password);
  // Inserted just before the '@', so that "ann@host" becomes "ann:", the encoded password and
  // "@host".
  proxy.insert(at, encoded);
  return "";
}

}  // namespace

// Checks only the syntax of a pattern, in one pass, and returns "" or the first fault found.
// Outside a set, only a backslash and "[" need attention; every other character stands without a
// check.
std::string patternError(std::string_view p) {
  static constexpr std::string_view kClasses[] = {
      "alnum", "alpha", "blank", "cntrl", "digit", "graph",
      "lower", "print", "punct", "space", "upper", "xdigit"};
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // Steps over the escaped character, so that an escaped "[" opens no set.
      if (++i == p.size()) return "ends in a lone \\ (\\\\ matches one)";
      continue;
    }
    if (p[i] != '[') continue;
    std::size_t j = i + 1;
    // The negation mark is passed first, so that in "[!]a]" the first "]" is still a member and
    // the second closes the set.
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a "]" first is one of the set
    for (; j < p.size() && p[j] != ']'; ++j) {
      // An escaped "]" does not close the set.
      if (p[j] == '\\' && j + 1 < p.size()) {
        ++j;
      } else if (p[j] == '[' && j + 1 < p.size() &&
                 (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
        const char mark = p[j + 1];
        // In "[[:alpha:]]" the inner "[" is at 1, the search from 3 finds ":]" at 8, and the name
        // is the 5 characters between. j then moves to 9, and the loop's step brings it to the
        // closing "]" at 10.
        const std::size_t end = p.find(std::string{mark, ']'}, j + 2);
        if (end == std::string_view::npos)
          return std::string("an unclosed \"[") + mark + "\"";
        const std::string_view name = p.substr(j + 2, end - j - 2);
        // Only names between colons are checked against the list; the "." and "=" forms pass with
        // any name.
        bool known = mark != ':';
        for (std::string_view c : kClasses) known = known || name == c;
        if (!known)
          return "no class [:" + std::string(name) +
                 ":] (alpha, digit, space, upper, lower, ...)";
        j = end + 1;
      }
    }
    if (j >= p.size())
      return "an unclosed \"[\" (a set needs its \"]\"; \\[ matches a \"[\")";
    // Left on the closing "]", which the outer loop then steps over.
    i = j;
  }
  return "";
}

// Reads a decimal number with an optional k, M or G, in powers of 1024; "1.5k" gives 1536. The
// suffixes are case-sensitive, so "1K" is refused, as are signs, spaces and exponents.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long double scale = 1;
  // Each case falls into the next, so G multiplies by 1024 three times, M twice and k once; the
  // suffix is removed in the last, which all three reach.
  switch (text.back()) {
    case 'G':
      scale *= 1024;
      [[fallthrough]];
    case 'M':
      scale *= 1024;
      [[fallthrough]];
    case 'k':
      scale *= 1024;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  if (text.empty()) return std::nullopt;
  long double n = 0, fraction = 0;
  bool dot = false, digits = false;
  for (char c : text) {
    // A second dot fails the digit test below.
    if (c == '.' && !dot) {
      dot = true;
      fraction = 1;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits = true;
    // The weight shrinks before it is used: in "1.25" the 2 counts for 0.1 each and the 5 for
    // 0.01.
    if (dot)
      n += (c - '0') * (fraction /= 10);
    else
      n = n * 10 + (c - '0');
    if (n > 1e18) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  // Rounded up, so that "0.1k", which is 102.4, gives 103 and a small fraction never becomes 0.
  const long double bytes = std::ceil(n * scale);
  // Keeps the conversion inside 64 bits, whose limit is about 1.845e19; the check in the loop
  // looks at the number before scaling only.
  if (bytes > 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// Fills a CommandLine whose outcome tells the caller whether to run, show help or report the
// message. The settings are complete only when the outcome is run, as a failure returns them as
// far as they were filled.
CommandLine parseCommandLine(const std::string& program,
                             const std::vector<std::string_view>& args) {
  CommandLine out;
  Settings& s = out.settings;
  long long jobs = 1, depth = kUnset, retries = 2;
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds wait = s.wait;
  std::string rate, passwordFile;
  bool ignoreRobots = false;

  common::FlagSet flags(program);
  flags.explainValues();
  flags.setSynopsis(program + " [flags] URI DIR");
  // The lowest value accepted is one above kUnset, so that no typed number can pass for a flag not
  // given.
  flags.addInt("j", &jobs, LLONG_MIN + 1, LLONG_MAX, "connections at once");
  flags.addInt("depth", &depth, LLONG_MIN + 1, LLONG_MAX,
               "levels of menus to follow below URI (default no limit)");
  flags.addDuration("wait", &wait, "least time between two requests");
  flags.addBool("random-wait", &s.randomWait,
                "wait 0.5 to 1.5 times -wait, at random");
  flags.addString("limit-rate", &rate,
                  "bytes a second at most, such as 64k (default no limit)");
  flags.addBool("ignore-robots", &ignoreRobots,
                "fetch what robots.txt excludes (with a warning)");
  flags.addInt("retries", &retries, LLONG_MIN + 1, LLONG_MAX,
               "more tries of a fetch that timed out or was cut");
  flags.addDuration("connect-timeout", &connectTimeout,
                    "longest wait to connect, 0 for none");
  flags.addDuration("idle-timeout", &idleTimeout,
                    "longest wait for a byte, 0 for none");
  flags.addString("proxy", &s.proxy,
                  "connect through this SOCKS5 proxy, socks5h://host:port");
  flags.addString("proxy-password-file", &passwordFile,
                  "the -proxy user's password: this file's first line");
  flags.addBool("update", &s.update,
                "fetch every menu again, and what is new (default: go on)");
  flags.addBool("recheck", &s.recheck,
                "with -update, fetch every file again too");
  std::chrono::milliseconds recheckOlder{0};
  flags.addDuration("recheck-older", &recheckOlder,
                    "with -update, fetch again files last checked longer ago, "
                    "such as 168h");
  flags.addBool("keep-removed", &s.keepRemoved,
                "keep what the server no longer lists");
  flags.addBool("force", &s.force,
                "mirror into a directory that holds something else");
  std::string maxFiles, maxBytes, maxFileSize, aliases;
  flags.addBool("no-parent", &s.noParent,
                "only the start's selector and those below it");
  flags.addStrings("include", &s.include,
                   "only files whose selector matches this pattern (* ? [])");
  flags.addStrings("exclude", &s.exclude,
                   "no menu or file whose selector matches this pattern");
  flags.addString("types", &s.types, "only files of these types, such as 09I");
  flags.addString("exclude-types", &s.excludeTypes,
                  "no menus or files of these types");
  flags.addString("max-files", &maxFiles, "take at most this many files");
  flags.addString("max-bytes", &maxBytes,
                  "store at most this many bytes of files, such as 100M");
  flags.addString("max-file-size", &maxFileSize,
                  "keep no file larger than this, such as 10M");
  // The default is text like a typed value, so both go through the same parser below.
  std::string maxMenu = "64M";
  flags.addString("max-menu", &maxMenu, "fail a menu larger than this");
  flags.addString("alias", &aliases,
                  "other names of the start's server: HOST[:PORT],...");
  flags.addBool("span-hosts", &s.spanHosts,
                "follow items on other servers too, each in a folder");
  flags.addString("warc", &s.warc,
                  "also write every reply to this WARC file (.gz: compressed)");
  flags.addBool("n", &s.dryRun, "list what would be fetched, write nothing");
  // Taken after the last flag is registered and before any return, so that help and errors carry
  // it too.
  out.usage = flags.usage();

  const auto fail = [&](std::string message) {
    out.outcome = CommandLine::Outcome::error;
    out.message = std::move(message);
    return out;
  };
  switch (flags.parse(args)) {
    case common::FlagSet::Outcome::parsed:
      break;
    case common::FlagSet::Outcome::help:
      out.outcome = CommandLine::Outcome::help;
      return out;
    case common::FlagSet::Outcome::error:
      return fail(flags.message());
  }
  for (const Range& r :
       {Range{"j", &jobs, 1, 256}, Range{"depth", &depth, 0, 1'000'000},
        Range{"retries", &retries, 0, 100}})
    if (std::string why = checkRange(r); !why.empty()) return fail(why);
  // Comes before the password is added, which needs the "://" in place. The message shows the URI
  // with its password masked.
  if (!s.proxy.empty() && !socksScheme(s.proxy))
    return fail("invalid value " +
                gopher::Quote(gopher::MaskPassword(s.proxy)) +
                " for flag -proxy: not a socks5 URI");
  if (s.proxy.empty() && !passwordFile.empty())
    return fail("-proxy-password-file: no -proxy to give it to");
  if (!s.proxy.empty())
    if (std::string why = addPassword(s.proxy, passwordFile); !why.empty())
      return fail(why);
  for (const auto& [flag, patterns] :
       {std::pair{"include", &s.include}, std::pair{"exclude", &s.exclude}})
    for (const std::string& p : *patterns)
      if (std::string why = patternError(p); !why.empty())
        return fail(flagError(flag, p, why));
  if (!rate.empty()) {
    const auto bytes = parseSize(rate);
    if (!bytes) return fail(flagError("limit-rate", rate, kNotASize));
    s.rate = *bytes;
  }
  for (auto [flag, text, target] :
       {std::tuple{"max-bytes", &maxBytes, &s.maxBytes},
        std::tuple{"max-file-size", &maxFileSize, &s.maxFileSize}}) {
    // Empty text means that the flag was not given, and the setting keeps its default; "0" is
    // stored as 0.
    if (text->empty()) continue;
    const auto bytes = parseSize(*text);
    if (!bytes) return fail(flagError(flag, *text, kNotASize));
    *target = *bytes;
  }
  // Zero is refused here, unlike for the other sizes, so there is always a positive limit on a
  // menu.
  if (const auto bytes = parseSize(maxMenu); bytes && *bytes > 0)
    s.maxMenu = *bytes;
  else
    return fail(flagError("max-menu", maxMenu, kNotASize));
  if (!maxFiles.empty()) {
    long long n = -1;
    const auto [end, ec] =
        std::from_chars(maxFiles.data(), maxFiles.data() + maxFiles.size(), n);
    // The whole text has to be one number: "12x" stops early and is refused, as is "1k", since
    // this flag takes no suffix.
    if (ec != std::errc() || end != maxFiles.data() + maxFiles.size() || n < 0)
      return fail(flagError("max-files", maxFiles, "not a number of files"));
    s.maxFiles = static_cast<std::uint64_t>(n);
  }
  if (flags.positional().size() != 2) return fail("want a URI and a directory");
  const std::string& uri = flags.positional()[0];
  if (lacksScheme(uri))
    return fail(gopher::Quote(uri) +
                ": not a URI: it needs its scheme, gopher:// or gophers://");
  auto request = gopher::ParseURI(uri);
  if (!request) return fail(request.error().message());
  if (request->Target.Type != gopher::DIRECTORY)
    return fail("not a menu: " + uri);

  s.start = request->Target;
  s.startURI = uri;
  s.tls = request->TLS;
  s.jobs = static_cast<int>(jobs);
  if (depth != kUnset) s.depth = depth;
  s.retries = static_cast<int>(retries);
  // A timeout of 0 is not stored, which leaves the setting as it was.
  if (connectTimeout.count() > 0) s.connectTimeout = connectTimeout;
  if (idleTimeout.count() > 0) s.idleTimeout = idleTimeout;
  s.wait = wait;
  s.obeyRobots = !ignoreRobots;
  // Takes one entry per round: "a,b:7070" gives a with the start's port, then b with 7070. An
  // empty entry, as in "a,,b", is refused, but a trailing comma ends the loop without one.
  for (std::string_view rest = aliases; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size()
                                                       : comma + 1);
    std::int64_t port = s.start.Port;
    // "host:port", "[v6]:port", "[v6]" or a name alone.
    const std::size_t colon = one.rfind(':');
    const std::size_t bracket = one.rfind(']');
    if (colon != std::string_view::npos &&
        (bracket == std::string_view::npos || colon > bracket) &&
        one.find(':') == colon) {
      const std::optional<int> digits =
          common::parsePort(one.substr(colon + 1));
      if (!digits || *digits == 0)
        return fail(flagError("alias", one, "not HOST[:PORT]"));
      port = *digits;
      one = one.substr(0, colon);
    }
    if (one.empty())
      return fail(flagError("alias", aliases, "not HOST[:PORT],..."));
    s.aliases.emplace_back(std::string(one), port);
  }
  // Either recheck flag turns updating on by itself, so -update need not be given with it.
  if (recheckOlder.count() > 0) {
    s.recheckOlder = recheckOlder;
    s.update = true;
  }
  if (s.recheck) s.update = true;
  out.dir = flags.positional()[1];
  out.outcome = CommandLine::Outcome::run;
  return out;
}

}  // namespace mirror
