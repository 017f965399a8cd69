/*
 * Generates a P-256 key and an X.509 certificate signed with that same key, all in memory through
 * OpenSSL. AddExt must add its extensions before the signing step, and BioText then turns the PEM
 * buffers into strings. The file on disk holds the certificate alone, never the key.
 */
#include "notify/test_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace notifytest {

namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminator, so the text is copied by
  // length while the BIO lives.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer. The "hash" key identifier is computed from its public key,
  // which must therefore be set already.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a duplicate, so ext is freed here whether or not it succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

TestCert MakeTestCert(const std::filesystem::path& dir) {
  TestCert out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  EXPECT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions count from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velk test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  EXPECT_TRUE(AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  EXPECT_TRUE(AddExt(cert.get(), NID_subject_key_identifier, "hash"));
  EXPECT_TRUE(AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,DNS:mail.example.test,IP:127.0.0.1"));
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certBio.get(), cert.get());
  out.certPem = BioText(certBio.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = BioText(keyBio.get());

  out.ca_file = dir / "test-ca.pem";
  std::ofstream(out.ca_file) << out.certPem;
  return out;
}

}  // namespace notifytest
