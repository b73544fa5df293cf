/*
 * Makes the TLS client context, prepares each connection's peer check and words what OpenSSL
 * reports. TlsClientContext::Get builds the context through newTlsClientContext once and hands out
 * the same pointer. For each connection prepareTlsClient must run before the handshake, since it
 * sets what the certificate is matched against; tlsVerifyFailure reads the outcome afterwards.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace quobex::http {

namespace {

// Takes the oldest error queued on this thread, then empties the queue so that leftovers are not
// blamed on a later call.
std::string openSSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> newTlsClientContext(const std::string& extraCAFile) {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    // These asio overloads throw on failure, so an unreadable file ends in the catch below.
    if (!extraCAFile.empty()) ctx->load_verify_file(extraCAFile);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("tls: ") + e.what());
  }
}

Result<> prepareTlsClient(SSL* handle, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (isIPLiteral(host)) {
    // No SNI for an address (RFC 6066); the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return fail("tls: cannot verify address " + host + ": " + openSSLErrorText());
    }
    return {};
  }
  // A wildcard must fill its whole label: *.example.com can match, w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(handle, host.c_str()) != 1 || SSL_set_tlsext_host_name(handle, host.c_str()) != 1) {
    return fail("tls: cannot set server name " + host + ": " + openSSLErrorText());
  }
  return {};
}

Result<std::shared_ptr<boost::asio::ssl::context>> TlsClientContext::Get() {
  // Held while the context is made, so concurrent first callers wait for one result.
  std::lock_guard lock(mu_);
  if (!ctx_ && !err_) {
    auto made = newTlsClientContext(extraCAFile_);
    if (made) {
      ctx_ = std::move(*made);
    } else {
      err_ = made.error();
    }
  }
  if (err_) return std::unexpected(*err_);
  return ctx_;
}

std::string tlsVerifyFailure(SSL* handle) {
  long verify = SSL_get_verify_result(handle);
  if (verify == X509_V_OK) return {};
  return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
}

}  // namespace quobex::http
