/* Links through pkg-config's talmoro-tls: the TLS library, the core and
 * OpenSSL underneath all answer. */
#include <stdio.h>
#include <string.h>

#include <talmoro/tls.h>

int main(void) {
    char why[256] = "";
    tovraTlsConfig *config =
        tovraTlsConfigCreate("/nonexistent/ca.pem", NULL, NULL, NULL, "localhost", why, sizeof why);
    if (config != NULL || strstr(why, "/nonexistent/ca.pem") == NULL) {
        fprintf(stderr, "a missing authority file was not refused by name: %s\n", why);
        return 1;
    }
    config = tovraTlsConfigCreate(NULL, NULL, NULL, NULL, "localhost", why, sizeof why);
    if (config == NULL) {
        fprintf(stderr, "the system's authorities: %s\n", why);
        return 1;
    }
    tovraTlsConfigFree(config);
    return 0;
}
