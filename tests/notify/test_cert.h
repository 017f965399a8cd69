// A self-signed certificate made at test time, for TLS fakes on loopback.
// It names localhost, 127.0.0.1 and mail.example.test; the PEM file is
// what the client under test is told to trust.
#pragma once

#include <filesystem>
#include <string>

namespace notifytest {

struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::filesystem::path ca_file;  // certPem written to disk
};

// Writes the certificate into `dir`; aborts the test on failure.
TestCert MakeTestCert(const std::filesystem::path& dir);

}  // namespace notifytest
