/*
 * Builds a throwaway two-level certificate chain in memory with OpenSSL and returns it as PEM
 * text. The CA is made first and signs itself; its certificate and key then sign the server's
 * certificate. The CA key is dropped on return, so nothing further can be issued under that CA.
 * OpenSSL objects are held in owning pointers, which free them on the early failure returns too.
 */
#include "tests/fakes/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vorn::fakes {

namespace {

// One deleter serves all four OpenSSL types; the pointer's type picks the matching free function.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

std::string openssl_error(const char* step) {
  char text[256] = "unknown error";
  // Takes the oldest error from OpenSSL's queue for this thread; with an empty queue the text
  // stays "unknown error".
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  return std::string("test pki: ") + step + ": " + text;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates are issuer and subject, for extension values that
  // are derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still owns and frees the original; -1 appends it after
  // those already there.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Cert make_certificate(EVP_PKEY* key, const std::string& name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                      bool is_ca, const ServerCertificate& server = {}) {
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now. A valid certificate starts an hour back, which tolerates small
  // clock differences, and lasts 7 days; an expired one ran from two days ago to an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), server.expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), server.expired ? -3600 : 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate is its own signer. Its subject must be filled in before this
  // point, because the issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool added = is_ca ? add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                           add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                     : add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                           add_extension(cert.get(), signer, NID_subject_alt_name, server.names.c_str()) &&
                           add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!added || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<TestPki> make_test_pki(const std::string& ca_name, const ServerCertificate& server_certificate) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail(openssl_error("key generation"));
  Cert ca = make_certificate(ca_key.get(), ca_name, 1, nullptr, nullptr, true);
  if (!ca) return fail(openssl_error("CA certificate"));
  Cert server = make_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false, server_certificate);
  if (!server) return fail(openssl_error("server certificate"));
  TestPki pki;
  pki.ca_certificate_pem = pem_of(ca.get());
  pki.server.certificate_chain_pem = pem_of(server.get());
  pki.server.private_key_pem = pem_of(server_key.get());
  return pki;
}

}  // namespace vorn::fakes
