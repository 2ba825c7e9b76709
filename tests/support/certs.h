// Throw-away certificates for TLS tests, made with the openssl command.
#pragma once

#include <string>

namespace testing_support {

struct Certificates {
  std::string dir;
  std::string caFile;       // the CA that signs the two server certificates
  std::string otherCaFile;  // a CA that signs nothing here
  std::string certFile, keyFile;            // for localhost and 127.0.0.1
  std::string wrongNameCert, wrongNameKey;  // for other.test only
  std::string why;                          // when ok() is false
  bool ok() const { return why.empty(); }
};

// Made once per process, in a temporary folder removed at exit.
const Certificates& testCertificates();

}  // namespace testing_support
