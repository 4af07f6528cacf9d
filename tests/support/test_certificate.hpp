#pragma once
// A self-signed certificate made on the spot for a local TLS server in tests: valid for the given
// DNS names and IP addresses, for one day. Used as its own trusted root by the client under test.
#include <string>
#include <vector>

namespace vexo::testing {

struct TestCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

TestCertificate make_test_certificate(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses = {});

}  // namespace vexo::testing
