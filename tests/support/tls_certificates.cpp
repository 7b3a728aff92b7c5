/*
 * Builds a small certificate hierarchy in memory and writes it out as PEM files for servers and
 * clients to load. The constructor makes an authority first, then issues each leaf through
 * issue(), which chains make_key(), make_cert() and the two writers. A second authority signs the
 * one leaf that must not verify. Helpers report failure by throwing; the constructor catches that
 * and keeps the text in error_, so a caller checks ok() before using a path.
 */
#include "tls_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace talmoro::testing {
namespace {

// Owning handles release their OpenSSL objects even when fail() throws halfway through a
// certificate.
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry of OpenSSL's error queue and clears the rest, so that a later failure
// isn't explained by a stale entry.
[[noreturn]] void fail(const std::string &what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(what + ": " + reason);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    return key;
}

// Borrowed pointers: the authority's certificate and key must outlive the call that signs with
// them.
struct Signer {
    X509 *cert;  // null: self-signed
    EVP_PKEY *key;
};

// The context gives the extension code the subject and the issuer; "hash" is computed from the
// subject's public key, so that key must be set first. X509_add_ext() stores a copy, hence the
// free whether or not it worked.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) fail("X509V3_EXT_conf_nid " + value);
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) fail("X509_add_ext");
}

// Filled by position at the call sites, so the order of the fields matters: {"localhost", names,
// false, false, -30, -1} is a server leaf whose validity ended a day ago.
struct Profile {
    std::string common_name;
    std::string alt_names;  // empty: none
    bool authority = false;
    bool client = false;
    long valid_from_days = -1;  // relative to now
    long valid_to_days = 30;
};

Cert make_cert(const Profile &profile, EVP_PKEY *key, const Signer &signer) {
    // Counts up across calls, so that two certificates of one issuer don't share a serial number.
    static long serial = 1;
    Cert cert(X509_new());
    if (!cert) fail("X509_new");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), static_cast<int>(profile.valid_from_days), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(profile.valid_to_days), 0, nullptr);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(profile.common_name.c_str()), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject name has to be filled in before
    // it is copied into the issuer name.
    X509 *issuer = signer.cert != nullptr ? signer.cert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    X509_set_pubkey(cert.get(), key);
    if (profile.authority) {
        add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), issuer, NID_ext_key_usage, profile.client ? "clientAuth" : "serverAuth");
    }
    add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (!profile.alt_names.empty())
        add_extension(cert.get(), issuer, NID_subject_alt_name, profile.alt_names);
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(cert.get(), signer.key != nullptr ? signer.key : key, EVP_sha256()) == 0) fail("X509_sign");
    return cert;
}

// The callback returns 1 on success, as the PEM writers do. The file is closed before that result
// is looked at, so a throw doesn't leak it.
void write_file(const std::string &path, const std::function<int(FILE *)> &write) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const int written = write(file);
    std::fclose(file);
    if (written != 1) fail("PEM write " + path);
}

void write_cert(const std::string &path, X509 *cert) {
    write_file(path, [cert](FILE *file) { return PEM_write_X509(file, cert); });
}

void write_key(const std::string &path, EVP_PKEY *key) {
    write_file(path, [key](FILE *file) {
        // No cipher and no passphrase: the key is stored unencrypted and loads without a prompt.
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// The stem names both files: "server" gives server.pem and server-key.pem. The key is new for each
// call.
CertificateFiles issue(const std::string &directory, const std::string &stem, const Profile &profile,
                       const Signer &signer) {
    const Key key = make_key();
    const Cert cert = make_cert(profile, key.get(), signer);
    CertificateFiles files{directory + "/" + stem + ".pem", directory + "/" + stem + "-key.pem"};
    write_cert(files.cert, cert.get());
    write_key(files.key, key.get());
    return files;
}

std::string make_directory() {
    // mkdtemp() replaces the six X's in place, so it needs a writable buffer, which then holds the
    // real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "talmoro-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

TlsCertificates::TlsCertificates() {
    try {
        // Stored before anything else can fail; as exceptions are caught below, the destructor
        // still runs and removes a half-filled directory.
        directory = make_directory();
        const Key ca_key = make_key();
        const Cert ca = make_cert({"talmoro test authority", "", true}, ca_key.get(), {nullptr, nullptr});
        ca_file = directory + "/ca.pem";
        write_cert(ca_file, ca.get());
        client_ca_file = ca_file;
        ca_directory = directory + "/authorities";
        std::filesystem::create_directory(ca_directory);
        char hashed[16];
        // OpenSSL looks an authority up in a directory by its subject hash in eight hex digits,
        // then a counter that starts at 0 for the first certificate with that hash.
        std::snprintf(hashed, sizeof hashed, "%08lx.0",
                      X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
        write_cert(ca_directory + "/" + hashed, ca.get());
        const Signer by_ca{ca.get(), ca_key.get()};

        const std::string local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
        server = issue(directory, "server", {"localhost", local_names}, by_ca);
        wrong_name = issue(directory, "wrong-name", {"elsewhere.invalid", "DNS:elsewhere.invalid"}, by_ca);
        expired = issue(directory, "expired", {"localhost", local_names, false, false, -30, -1}, by_ca);
        client = issue(directory, "client", {"talmoro test client", "", false, true}, by_ca);

        // This authority stays in memory; just the leaf it signs is written, so no file offers it
        // as a trust anchor.
        const Key other_key = make_key();
        const Cert other = make_cert({"nobody's authority", "", true}, other_key.get(), {nullptr, nullptr});
        unknown_ca =
            issue(directory, "unknown-ca", {"localhost", local_names}, {other.get(), other_key.get()});
    } catch (const std::exception &failure) {
        error_ = failure.what();
    }
}

TlsCertificates::~TlsCertificates() {
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

}  // namespace talmoro::testing
