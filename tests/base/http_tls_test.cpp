/*
 * Checks that HttpClient verifies a TLS server's certificate against its roots and the requested
 * host name or address. TlsServer makes a test certificate for given names and addresses and
 * starts the service with it, and each client trusts one such certificate through extra_roots_pem
 * or uses the system roots alone. A failed check must give HttpFailure::Tls and leave no request
 * recorded at the service.
 */
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "devservice/devservice.hpp"
#include "support/test_certificate.hpp"

using namespace vexo;
using namespace std::chrono_literals;

namespace {

struct TlsServer {
    // The certificate member is declared before the service, and start_tls runs in the body, so
    // the certificate exists when the service starts.
    explicit TlsServer(const std::vector<std::string>& names, const std::vector<std::string>& ips = {})
        : certificate(vexo::testing::make_test_certificate(names, ips)) {
        port = service.start_tls({certificate.certificate_pem, certificate.private_key_pem}).value();
    }
    vexo::testing::TestCertificate certificate;
    devservice::DevService service;
    std::uint16_t port = 0;
};

// Plain GET with a 5 s limit, so a failed handshake shows as an error rather than a hang.
HttpResult probe(HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = 5s;
    return client.send_blocking(request);
}

}  // namespace

TEST(HttpTls, VerifiesTheServerAgainstTrustedRootsAndItsName) {
    TlsServer server({"localhost"}, {"127.0.0.1"});
    TlsServer other({"other.vexo.test"});
    auto trusting = [](const std::string& pem) { return HttpClient::create({.extra_roots_pem = pem}).value(); };
    // No extra roots, so the test certificate is not trusted.
    auto system_only = HttpClient::create({}).value();
    auto port = [](std::uint16_t p) { return std::to_string(p); };

    struct Case {
        std::shared_ptr<HttpClient> client;
        std::string url;
        bool answered;
    } cases[] = {
        {trusting(server.certificate.certificate_pem), "https://localhost:" + port(server.port) + "/api/v1/health", true},
        {trusting(server.certificate.certificate_pem), "https://127.0.0.1:" + port(server.port) + "/api/v1/health", true},
        // Not among the system's roots.
        {system_only, "https://localhost:" + port(server.port) + "/api/v1/health", false},
        // Trusted, but issued for another name.
        {trusting(other.certificate.certificate_pem), "https://localhost:" + port(other.port) + "/api/v1/health", false},
        {trusting(other.certificate.certificate_pem), "https://127.0.0.1:" + port(other.port) + "/api/v1/health", false},
    };
    for (const auto& c : cases) {
        auto answer = probe(*c.client, c.url);
        EXPECT_EQ(answer.has_value(), c.answered) << c.url << (answer ? "" : ": " + answer.error().text);
        if (answer) {
            EXPECT_EQ(answer->status, 200u);
        } else {
            EXPECT_EQ(answer.error().kind, HttpFailure::Tls) << answer.error().text;
        }
    }

    // The host name travels in the TLS hello; an address literal does not.
    auto seen = server.service.requests_to("GET", "/api/v1/health");
    // Only the two trusted requests with a matching name or address reached the handler, in case
    // order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tls_server_name, "localhost");
    EXPECT_EQ(seen[1].tls_server_name, "");
    // Both requests to the other server failed in the handshake, before any HTTP request was read.
    EXPECT_TRUE(other.service.requests().empty());
    // Text that is no PEM certificate makes client creation fail.
    EXPECT_FALSE(HttpClient::create({.extra_roots_pem = "not a certificate"}).has_value());
}
