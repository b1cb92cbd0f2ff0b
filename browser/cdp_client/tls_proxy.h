// Test support for wss endpoints: certificates made on the spot, and a
// TLS-terminating proxy that forwards each connection's bytes to a plain
// port on 127.0.0.1 (the fake server's, or the real browser's), the way a
// browser behind such a proxy is reached.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace cdpclient::testing {

// A certificate with its private key, both in PEM.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority of its own, made with a fresh key.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's own certificate, to be trusted by the client.
  const std::string& certPem() const;
  // Writes certPem() into a file of its own and returns its path, for
  // SSL_CERT_FILE. The file goes with the authority.
  const std::string& certFile();
  // A server certificate signed by this authority. `subjectAltNames` in
  // OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1".
  TestCertificate issue(const std::string& subjectAltNames) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server certificate signed by its own key.
TestCertificate selfSignedCertificate(const std::string& subjectAltNames);

class TlsProxy {
 public:
  // Listens on 127.0.0.1 on an ephemeral port and serves at once: each
  // connection is answered with TLS under `certificate`, then joined to a
  // new connection to 127.0.0.1:`targetPort`.
  TlsProxy(const TestCertificate& certificate, int targetPort);
  // Stops serving, drops every connection and joins the proxy's thread.
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  int port() const;
  // The server name that each client asked for, in order of the completed
  // handshakes ("" for none).
  std::vector<std::string> serverNames() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cdpclient::testing
