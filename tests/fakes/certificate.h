// A throwaway self-signed certificate for loopback TLS: a fresh P-256 key, valid from an hour ago
// for a day, its own CA, naming what subjectAltName lists ("IP:127.0.0.1,DNS:localhost").
#pragma once

#include <string>

namespace quobex::testing {

struct SelfSignedCertificate {
  std::string certPEM, keyPEM;
};

SelfSignedCertificate makeSelfSignedCertificate(const std::string& subjectAltName);

}  // namespace quobex::testing
