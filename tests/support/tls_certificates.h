// Throwaway certificates for the TLS tests and benchmarks, made at run time
// with the OpenSSL API into a fresh temporary directory that the
// destructor removes. All keys are P-256.
//
//   talmoro::testing::TlsCertificates certificates;
//   ASSERT_TRUE(certificates.ok()) << certificates.error();
//   ... certificates.server.cert, certificates.ca_file ...
#pragma once

#include <string>

namespace talmoro::testing {

struct CertificateFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key
};

class TlsCertificates {
public:
    TlsCertificates();
    ~TlsCertificates();
    TlsCertificates(const TlsCertificates &) = delete;
    TlsCertificates &operator=(const TlsCertificates &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    std::string directory;
    std::string ca_file;          // the authority that signed everything below but `unknown_ca`
    std::string ca_directory;     // the same authority, in a directory under its hashed name
    CertificateFiles server;      // localhost, 127.0.0.1 and ::1, valid now
    CertificateFiles wrong_name;  // elsewhere.invalid only
    CertificateFiles expired;     // localhost and 127.0.0.1, expired yesterday
    CertificateFiles unknown_ca;  // localhost and 127.0.0.1, signed by an authority nobody trusts
    CertificateFiles client;      // a client certificate
    std::string client_ca_file;   // the authority a server checks client certificates with

private:
    std::string error_;
};

}  // namespace talmoro::testing
