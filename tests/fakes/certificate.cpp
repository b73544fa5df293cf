/*
 * Makes an X.509 certificate signed by its own new key and gives both as PEM text. The fields and
 * extensions are filled in first, since the signature covers them, and the finished objects are
 * then written to memory BIOs and copied out.
 */
#include "fakes/certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <random>
#include <utility>

namespace quobex::testing {
namespace {

std::string pemText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

SelfSignedCertificate makeSelfSignedCertificate(const std::string& subjectAltName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  // The mask keeps 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("loopback test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // Adds a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  SelfSignedCertificate out{pemText(certBio), pemText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace quobex::testing
