/*
 * Runs the openssl command through the shell to make two self-signed CAs and two server
 * certificates signed by the first, in a new folder under /tmp. The first call of
 * testCertificates() does the work and a static keeps the result, whose destructor removes the
 * folder. A failure fills why, and the file paths are set only after every command has succeeded.
 */
#include "certs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace testing_support {

namespace {

bool run(const std::string& command) {
  // The parentheses let the outer redirection silence the whole command, while a redirection
  // inside it, as for the .ext file, still works.
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

Certificates make() {
  Certificates c;
  if (access("/usr/bin/openssl", X_OK) != 0) {
    c.why = "the openssl command is not installed";
    return c;
  }
  char tmpl[] = "/tmp/gopher-certs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    c.why = "mkdtemp failed";
    return c;
  }
  // Set before openssl runs, so that Holder removes the folder after a failed step too.
  c.dir = tmpl;
  const std::string d = c.dir + "/";
  const std::string key =
      "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto ca = [&](const std::string& name) {
    return run("openssl req -x509 " + key + " -days 2 -subj /CN=" + name +
               " -keyout " + d + name + ".key -out " + d + name + ".pem");
  };
  // Signs with ca.pem and ca.key, so ca("ca") must have run first.
  auto leaf = [&](const std::string& name, const std::string& san) {
    return run("openssl req " + key + " -subj /CN=" + name + " -keyout " + d +
               name + ".key -out " + d + name + ".csr") &&
           run("printf 'subjectAltName=" + san +
               "\\nbasicConstraints=CA:FALSE\\n' > " + d + name + ".ext") &&
           run("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + d +
               "ca.pem -CAkey " + d + "ca.key -CAcreateserial -extfile " + d +
               name + ".ext -out " + d + name + ".pem");
  };
  if (!ca("ca") || !ca("otherca") ||
      !leaf("server", "DNS:localhost,IP:127.0.0.1") ||
      !leaf("wrongname", "DNS:other.test")) {
    c.why = "openssl could not make the certificates";
    return c;
  }
  c.caFile = d + "ca.pem";
  c.otherCaFile = d + "otherca.pem";
  c.certFile = d + "server.pem";
  c.keyFile = d + "server.key";
  c.wrongNameCert = d + "wrongname.pem";
  c.wrongNameKey = d + "wrongname.key";
  return c;
}

struct Holder {
  Certificates certs = make();
  ~Holder() {
    if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir);
  }
};

}  // namespace

const Certificates& testCertificates() {
  static Holder holder;
  return holder.certs;
}

}  // namespace testing_support
