// tovras:// URLs: the core's grammar with the TLS options, and the record
// owning the TLS configuration the URL asked for.
#include <cstdlib>

#include "internal.h"
#include "options/url_parser.h"

namespace {

// The core's allocation seam is not visible from this library; the record
// is freed by tovraOptionsFree all the same, with free().
void *allocate(std::size_t size) { return std::malloc(size); }
void release(void *block) { std::free(block); }

constexpr talmoro::detail::url::Heap tls_heap = {allocate, release};

}  // namespace

TALMORO_API tovraOptions *tovraTlsOptionsFromUrl(const char *url, char *err, size_t errlen) noexcept {
    namespace url_parser = talmoro::detail::url;
    url_parser::Message message{err, errlen};
    url_parser::TlsRequest request;
    url_parser::Outcome outcome{};
    talmoro::detail::OwnedOptions *record = url_parser::parse(url, tls_heap, &request, message, &outcome);
    if (record == nullptr || !request.secure) return record != nullptr ? &record->options : nullptr;
    tovraTlsConfig *config = tovraTlsConfigCreate(request.ca_file, request.ca_dir, request.cert, request.key,
                                                  request.server_name, err, errlen);
    if (config == nullptr) {
        tovraOptionsFree(&record->options);
        return nullptr;
    }
    if (request.insecure) tovraTlsConfigInsecureSkipVerification(config);
    record->owned_tls = config;
    record->options.tls = config;
    return &record->options;
}
