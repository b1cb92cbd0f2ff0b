/*
 * Makes throwaway certificates with OpenSSL and runs a TLS proxy on a thread of its own.
 * Authorities, issued certificates and self-signed ones come from the same builder and leave as
 * PEM text, which TlsProxy loads into its TLS context. For each accepted client a ProxySession
 * completes the handshake, reports the requested server name, connects to the target port and then
 * copies bytes both ways until either side ends. Sessions stay alive through their pending
 * handlers. Network state belongs to the proxy's thread, while the list of server names is shared
 * with callers under a mutex.
 */
#include "browser/cdp_client/tls_proxy.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace cdpclient::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// These deleters let unique_ptr own OpenSSL objects, so that they are freed as well when check()
// throws halfway through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Test support fails loudly: a certificate that cannot be made is a broken
// test machine, not a case to handle.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generate key");
  return key;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context gives
// access to both certificates, because some values are computed from them: "hash" is derived from
// the public key of `cert`, which must therefore be set before.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed with `key`.
CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        bool authority, const std::string& subjectAltNames) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  std::random_device rd;
  // The mask keeps 31 bits, so the serial number is never negative even where long has 32 bits:
  // 0x80000005 becomes 5.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
  // Validity starts an hour in the past, which tolerates a verifier whose clock is a little
  // behind, and ends 24 hours from now. An authority or certificate kept longer than that no
  // longer verifies.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The name is copied, so the subject must be complete by now. A self-signed certificate names
  // itself as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltNames);
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The signature covers all the fields set above, so signing comes last; a later change would
  // invalidate it. X509_sign returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// `write` gets a memory BIO and must return 1 on success, as OpenSSL's PEM writers do. The bytes
// belong to the BIO, so they are copied into the string before it is freed.
template <class Write>
std::string toPem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "write PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(X509* cert) {
  return toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

// Without a cipher the key is written unencrypted, so loading it needs no password.
std::string pemOf(EVP_PKEY* key) {
  return toPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

struct TestAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
  std::string dir;
  std::string file;
};

TestAuthority::TestAuthority(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  // No issuer means self-signed. The alternative names can be empty because the authority branch
  // doesn't read them.
  impl_->cert = makeCertificate(name, impl_->key.get(), nullptr, nullptr, true, "");
  impl_->pem = pemOf(impl_->cert.get());
}

TestAuthority::~TestAuthority() {
  std::error_code ec;
  // The directory exists only if certFile() was called.
  if (!impl_->dir.empty()) fs::remove_all(impl_->dir, ec);
}

const std::string& TestAuthority::certPem() const { return impl_->pem; }

// The first call creates the file and later calls return the same path. Nothing locks this, so the
// first call must not race with another. The temporary ofstream closes at the end of its
// statement, so the content is written out before the path is returned.
const std::string& TestAuthority::certFile() {
  if (impl_->file.empty()) {
    std::random_device rd;
    impl_->dir = (fs::temp_directory_path() / ("cdp-test-ca-" + std::to_string(rd()) + std::to_string(rd()))).string();
    fs::create_directory(impl_->dir);
    impl_->file = impl_->dir + "/ca.pem";
    std::ofstream(impl_->file) << impl_->pem;
  }
  return impl_->file;
}

// Each call makes a new key. The result holds the server certificate alone, without the
// authority's, so a client must already trust certPem() to verify it.
TestCertificate TestAuthority::issue(const std::string& subjectAltNames) const {
  KeyPtr key = newKey();
  CertPtr cert = makeCertificate("cdp test server", key.get(), impl_->cert.get(), impl_->key.get(), false,
                                 subjectAltNames);
  return {pemOf(cert.get()), pemOf(key.get())};
}

// Marked CA:FALSE and signed by no TestAuthority, so trusting such an authority does not make it
// verify.
TestCertificate selfSignedCertificate(const std::string& subjectAltNames) {
  KeyPtr key = newKey();
  CertPtr cert = makeCertificate("cdp test server", key.get(), nullptr, nullptr, false, subjectAltNames);
  return {pemOf(cert.get()), pemOf(key.get())};
}

// ---- the proxy ----

namespace {

// One client connection and its connection to the target. Everything runs
// on the proxy's one thread, which the TLS stream's concurrent read and
// write require.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  ProxySession(tcp::socket socket, ssl::context& ctx, int targetPort, std::function<void(std::string)> onHandshake)
      : client_(std::move(socket), ctx),
        upstream_(client_.get_executor()),
        targetPort_(targetPort),
        onHandshake_(std::move(onHandshake)) {}

  // The session must already be owned by a shared_ptr, as shared_from_this requires. Each handler
  // holds `self`, so the session lives exactly as long as some operation is pending or someone
  // else holds it. The name is reported before the target is dialled, so it is recorded even if
  // that connection fails.
  void start() {
    auto self = shared_from_this();
    client_.async_handshake(ssl::stream_base::server, [self](const boost::system::error_code& ec) {
      if (ec) return self->stop();
      const char* name = SSL_get_servername(self->client_.native_handle(), TLSEXT_NAMETYPE_host_name);
      self->onHandshake_(name != nullptr ? name : "");
      tcp::endpoint target(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(self->targetPort_));
      self->upstream_.async_connect(target, [self](const boost::system::error_code& ec) {
        if (ec) return self->stop();
        // Each direction has its own buffer, so both can be in flight at once.
        self->pump(self->client_, self->upstream_, self->up_);
        self->pump(self->upstream_, self->client_, self->down_);
      });
    });
  }

  // Ends both connections at once, as a proxy does when either side ends.
  void stop() {
    // Closing makes the pending operations complete with an error, and their handlers call stop()
    // again. That is harmless, since errors from a repeated close are ignored.
    boost::system::error_code ignored;
    client_.lowest_layer().close(ignored);
    upstream_.close(ignored);
  }

 private:
  // Copies what `from` delivers to `to` until either side ends.
  template <class From, class To>
  void pump(From& from, To& to, std::array<char, 64 * 1024>& buffer) {
    // The next read starts only after the write has finished, so the buffer is not overwritten
    // while in use and a slow receiver holds back the sender. If a read delivers 1000 bytes,
    // exactly those 1000 are written before reading again. The references point to members of the
    // session, which `self` keeps alive.
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buffer), [self, &from, &to, &buffer](const boost::system::error_code& ec,
                                                                           std::size_t n) {
      if (ec) return self->stop();
      asio::async_write(to, asio::buffer(buffer, n), [self, &from, &to, &buffer](const boost::system::error_code& ec,
                                                                                 std::size_t) {
        if (ec) return self->stop();
        self->pump(from, to, buffer);
      });
    });
  }

  ssl::stream<tcp::socket> client_;
  tcp::socket upstream_;
  int targetPort_;
  std::function<void(std::string)> onHandshake_;
  std::array<char, 64 * 1024> up_;
  std::array<char, 64 * 1024> down_;
};

}  // namespace

struct TlsProxy::Impl {
  // Before the io_context: handlers still queued there at its end hold
  // sessions that use the context.
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int targetPort = 0;
  std::thread thread;
  // Only touched on the proxy's thread.
  std::vector<std::weak_ptr<ProxySession>> sessions;
  // Guards serverNames, which the proxy's thread appends to and callers read from theirs.
  mutable std::mutex mu;
  std::vector<std::string> serverNames;

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;  // the acceptor closed: the proxy is stopping
      auto session = std::make_shared<ProxySession>(std::move(socket), ctx, targetPort, [this](std::string name) {
        std::lock_guard lock(mu);
        serverNames.push_back(std::move(name));
      });
      // Held weakly, so that the list does not prolong a session whose connections have ended; its
      // own handlers keep it alive.
      sessions.push_back(session);
      session->start();
      // Each accept takes one client, so the next must be requested here for the proxy to go on
      // serving.
      accept();
    });
  }
};

TlsProxy::TlsProxy(const TestCertificate& certificate, int targetPort) : impl_(std::make_shared<Impl>()) {
  impl_->targetPort = targetPort;
  impl_->ctx.use_certificate_chain(asio::buffer(certificate.certPem));
  impl_->ctx.use_private_key(asio::buffer(certificate.keyPem), ssl::context::pem);
  impl_->acceptor = tcp::acceptor(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Queued before the thread starts: run() returns at once when it finds no work. The acceptor is
  // already listening, so clients can connect as soon as the constructor returns.
  impl_->accept();
  // Joined by the destructor.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TlsProxy::~TlsProxy() {
  // Posted because the acceptor and the sessions belong to the proxy's thread. The raw pointer
  // stays valid, as the join below comes before the release of `impl_`.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& weak : impl->sessions) {
      if (auto s = weak.lock()) s->stop();
    }
    impl->ioc.stop();
  });
  impl_->thread.join();
}

int TlsProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

// Returns a copy, so the caller needs no lock. A client's name is added before its target is
// dialled, so a client that has received bytes from the target is already listed.
std::vector<std::string> TlsProxy::serverNames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serverNames;
}

}  // namespace cdpclient::testing
