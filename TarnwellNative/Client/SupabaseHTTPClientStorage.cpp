// Uploads to the storage bucket.
#include "Client/SupabaseHTTPClient.hpp"

namespace tarnwell {

HTTPRequest SupabaseHTTPClient::uploadRequest(const StoredSession& session, const std::string& storageKey,
                                              const std::string& mimeType) const {
    if (!baseURL_ || config_.filesBucket.empty()) {
        // An empty name would leave "//" in the path, which a server may
        // read as the key's first segment naming the bucket.
        throw SupabaseHTTPError::invalidURL();
    }
    // The key's "/" separate its own segments; the bucket's name, whatever
    // it holds, stays the one segment before them.
    const std::string path = "/storage/v1/object/" + URLBuilder::encodePathSegment(config_.filesBucket) + "/" +
                             URLBuilder::encodePath(storageKey);
    HTTPRequest request = makeRequestForURL(baseURL_->buildEncoded(path, std::nullopt), "POST", session.accessToken,
                                            {{"content-type", mimeType},
                                             {"cache-control", "max-age=3600"},
                                             {"x-upsert", "true"}});
    request.idempotent = true; // "x-upsert": a second copy replaces the first
    return request;
}

void SupabaseHTTPClient::uploadFile(const std::filesystem::path& localURL, const std::string& storageKey,
                                    const std::string& mimeType, std::stop_token stop) {
    runWithRefreshedSession(
        [&](const StoredSession& session) {
            HTTPRequest request = uploadRequest(session, storageKey, mimeType);
            // Opened anew on every run, so a rerun sends the file from its start.
            request.bodyFile = localURL;
            const HTTPResponse response = send(request, stop);
            validate(response);
            requireStoredObject(response);
        },
        stop);
}

void SupabaseHTTPClient::uploadContent(std::string_view content, const std::string& storageKey,
                                       const std::string& mimeType, std::stop_token stop) {
    runWithRefreshedSession(
        [&](const StoredSession& session) {
            HTTPRequest request = uploadRequest(session, storageKey, mimeType);
            request.borrowedBody = content;
            const HTTPResponse response = send(request, stop);
            validate(response);
            requireStoredObject(response);
        },
        stop);
}

} // namespace tarnwell
