#pragma once
// Certificates made at test time for https fakes: a CA and a server certificate for
// 127.0.0.1 and localhost signed by it. Each call makes new keys, so two calls give two
// CAs that do not trust each other's servers.
#include <string>

#include "src/core/result.h"
#include "tests/fakes/fake_service.h"

namespace vorn::fakes {

struct TestPki {
  std::string ca_certificate_pem;  // trust this (e.g. through VORN_TEST_CA_FILE)
  TlsIdentity server;              // hand this to FakeService::Options::tls
};

// What the server's certificate is made out to, and whether it has run out already.
struct ServerCertificate {
  std::string names = "IP:127.0.0.1,DNS:localhost";  // subjectAltName, in OpenSSL's form
  bool expired = false;                              // valid until an hour ago
};

// Fails with OpenSSL's reason when a step of the generation fails.
Result<TestPki> make_test_pki(const std::string& ca_name = "vorn test CA", const ServerCertificate& server = {});

}  // namespace vorn::fakes
