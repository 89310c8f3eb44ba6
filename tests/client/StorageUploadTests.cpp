// Uploads to the storage bucket, streamed from the file.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ClientTestSupport.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using StorageUpload = ClientTest;

TEST_F(StorageUpload, KeysAreEncodedOnceAndNamedExactlyOnTheService) {
    signInDirectly();
    const std::string content = "%PDF-1.7 body";
    auto file = directory.write("a.pdf", content);
    // The key mixes non-ASCII text, a space and a literal percent sign, so the path shows whether
    // encoding ran exactly once: a second pass would turn the "%" of "%25" into "%2525".
    const std::string key = "user-" + userID + "/root-1a2b3c4d/日本語/a b%c.pdf";
    client->uploadFile(file, key, "application/pdf");

    // Only uploads are kept, and back() takes the newest, which is the request this upload just
    // sent.
    auto request = backend.requests("POST", "/storage/v1/object/").back();
    // "files" is the bucket segment placed before the key. The key's slashes stay as separators,
    // each UTF-8 byte of the non-ASCII segment becomes one %XX, the space becomes %20, and the
    // percent sign becomes %25.
    EXPECT_EQ(request.rawTarget, "/storage/v1/object/files/user-" + userID +
                                     "/root-1a2b3c4d/%E6%97%A5%E6%9C%AC%E8%AA%9E/a%20b%25c.pdf");
    EXPECT_EQ(request.header("content-type"), "application/pdf");
    EXPECT_EQ(request.header("cache-control"), "max-age=3600");
    EXPECT_EQ(request.header("x-upsert"), "true");
    // The bearer token must match the access token now held in the session store.
    EXPECT_EQ(request.header("Authorization"), "Bearer " + store->load()->accessToken);
    auto object = backend.object(key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->bytes, content);
    EXPECT_EQ(object->contentType, "application/pdf");

    // An empty file is an empty body; a second upload replaces the object.
    client->uploadFile(directory.write("empty.txt", ""), key, "text/plain");
    EXPECT_EQ(backend.object(key)->bytes, "");
    // writes counts stores under the one key, so 2 means the second upload replaced the object and
    // did not add another beside it.
    EXPECT_EQ(backend.object(key)->writes, 2);
}

TEST_F(StorageUpload, ExpiredSessionSendsTheWholeFileAgain) {
    signInDirectly();
    // 300000 bytes plus "end" gives 300003 bytes. The resent request's bodySize must equal that,
    // so the retry did not pick up where the rejected request stopped.
    std::string content(300000, 'x');
    content += "end";
    auto file = directory.write("big.txt", content);
    backend.expireAllAccessTokens();
    client->uploadFile(file, "user-x/big.txt", "text/plain");
    auto uploads = backend.requests("POST", "/storage/v1/object/");
    // Exactly two uploads: the one rejected with the expired token, and the one resent after the
    // refresh.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].status, 401);
    EXPECT_EQ(uploads[1].bodySize, content.size());
    EXPECT_EQ(backend.object("user-x/big.txt")->bytes, content);

    // The next two uploads both answer 401, so the upload sent after the refresh fails too. The
    // client must then give up with unauthorized rather than refresh again.
    backend.failNext("POST", "/storage/v1/object/", 2, 401);
    EXPECT_EQ(captureHTTPError([&] { client->uploadFile(file, "user-x/big.txt", "text/plain"); }),
              SupabaseHTTPError::unauthorized());
    // Two from the first upload plus two from this one make 4, so each call retries at most once.
    EXPECT_EQ(backend.requests("POST", "/storage/v1/object/").size(), 4u);

    // Bytes already read are sent whole again too.
    backend.expireAllAccessTokens();
    client->uploadContent(content + "more", "user-x/memory.txt", "text/plain");
    uploads = backend.requests("POST", "/storage/v1/object/");
    // The 4 earlier uploads plus 2 from this call make 6, so uploads[4] is this call's rejected
    // first attempt.
    ASSERT_EQ(uploads.size(), 6u);
    EXPECT_EQ(uploads[4].status, 401);
    EXPECT_EQ(backend.object("user-x/memory.txt")->bytes, content + "more");
}

TEST_F(StorageUpload, UnreadableFilesFailBeforeAnythingIsSent) {
    signInDirectly();
    // A missing file, a folder, a link, and a pipe put in a document's place
    // (which must not hang the upload waiting for a writer).
    ASSERT_EQ(::mkfifo((directory.path() / "pipe.pdf").c_str(), 0600), 0);
    std::filesystem::create_directory(directory.path() / "folder.pdf");
    // The link points at a readable regular file, so this entry is refused for being a link, not
    // for being unreadable.
    std::filesystem::create_symlink(directory.write("secret.txt", "not for upload"), directory.path() / "link.pdf");
    for (const char* name : {"missing.pdf", "folder.pdf", "pipe.pdf", "link.pdf"}) {
        try {
            client->uploadFile(directory.path() / name, "user-x/f.pdf", "application/pdf");
            // Reached only if uploadFile returned without throwing.
            ADD_FAILURE() << "no error for " << name;
        } catch (const TransportError& error) {
            EXPECT_EQ(error.kind(), TransportError::Kind::fileUnreadable) << name;
        }
    }
    // No upload request and no refresh grant, so every file check runs before any request or token
    // work.
    EXPECT_EQ(backend.requestCount("POST", "/storage/v1/object/"), 0u);
    EXPECT_EQ(backend.stats().refreshGrants, 0);
}

// The storage service names the object it stored in a JSON object; a
// success status with any other body (a filter's text, nothing at all, other
// JSON) is no upload, whatever its type.
TEST_F(StorageUpload, ASuccessThatNamesNoStoredObjectIsNoUpload) {
    signInDirectly();
    // Each body comes with a 200 status: plain text, an empty body, a JSON array, a JSON string,
    // and JSON cut off before it closes.
    for (const char* body : {"Access denied by network policy", "", "[]", "\"stored\"", "{\"Key\":"}) {
        Fault fault;
        fault.method = "POST";
        fault.pathPrefix = "/storage/v1/object/";
        fault.status = 200;
        fault.body = body;
        fault.contentType = "text/plain";
        backend.injectFault(fault);
        EXPECT_EQ(captureHTTPError([&] { client->uploadContent("x", "user-x/a.txt", "text/plain"); }),
                  SupabaseHTTPError::invalidResponse())
            << body;
    }
    // No object was stored, so these faults answered in place of the backend rather than passing
    // requests through.
    EXPECT_EQ(backend.objectCount(), 0u);
    EXPECT_EQ(backend.stats().refreshGrants, 0);
    // A byte-order mark before the service's own object changes nothing.
    Fault marked;
    marked.method = "POST";
    marked.pathPrefix = "/storage/v1/object/";
    // passThrough lets the backend store the upload for real, while the client receives this body
    // instead of the backend's.
    marked.passThrough = true;
    marked.body = "\xEF\xBB\xBF {\"Key\":\"files/user-x/a.txt\"}";
    backend.injectFault(marked);
    EXPECT_NO_THROW(client->uploadContent("x", "user-x/a.txt", "text/plain"));
    EXPECT_EQ(backend.objectCount(), 1u);
}

// Whatever the bucket's name holds ("/", "." or ".." as the whole name,
// characters a path encodes), it stays the one segment before the key, and
// the object lands in that bucket; an empty name is never sent. The usual
// name is sent as it always was.
TEST(StorageUploadBucket, TheBucketNameStaysOneSegmentOfThePath) {
    // Each pair holds a bucket name and the segment expected in the raw target. A "/" is always
    // sent as %2F. A dot is encoded only when dots make up the whole name ("." and ".."); in "a
    // b/%.c" it stays as it is.
    const std::pair<std::string, std::string> buckets[] = {{"../../rest/v1/files", "..%2F..%2Frest%2Fv1%2Ffiles"},
                                                           {"..", "%2E%2E"},
                                                           {".", "%2E"},
                                                           {"a b/%.c", "a%20b%2F%25.c"},
                                                           {"files", "files"}};
    for (const auto& [bucket, sent] : buckets) {
        SCOPED_TRACE(bucket);
        BackendOptions options;
        options.bucket = bucket;
        // A fresh emulator for each name, so requests() counts only this iteration's traffic.
        BackendEmulator backend(options);
        backend.start();
        TemporaryDirectory directory;
        auto store = std::make_shared<SessionStore>(directory.path() / "session.json", std::nullopt);
        const std::string userID = backend.addUser("ada@example.com", "secret1");
        const SessionTokens tokens = backend.issueSession("ada@example.com");
        // The session is saved straight into the store, so no sign-in request shows up and the
        // single logged request is the upload.
        store->save(StoredSession{tokens.accessToken, tokens.refreshToken, StoredUser{userID, std::nullopt}});
        PublicConfig config = configFor(backend.baseURL());
        config.filesBucket = bucket;
        SupabaseHTTPClient client(config, store);

        const std::string key = "user-" + userID + "/root-1a2b3c4d/a.txt";
        client.uploadContent("content", key, "text/plain");
        const auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rawTarget, "/storage/v1/object/" + sent + "/" + key);
        ASSERT_TRUE(backend.object(key));
        EXPECT_EQ(backend.object(key)->bytes, "content");

        config.filesBucket = "";
        SupabaseHTTPClient unnamed(config, store);
        EXPECT_EQ(captureHTTPError([&] { unnamed.uploadContent("content", key, "text/plain"); }),
                  SupabaseHTTPError::invalidURL());
        // The count stays at 1: the client with no bucket name fails with invalidURL before
        // anything reaches the backend.
        EXPECT_EQ(backend.requests().size(), 1u);
    }
}

// Accepts one connection and reads nothing from it until released, so that
// the sender stalls with most of its body unsent.
class StallingServer {
public:
    StallingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small receive buffer makes the kernel's buffers fill sooner, so the client blocks
        // early while sending.
        int small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The port is left at zero, so bind picks a free port, and getsockname reads the chosen
        // port back into address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // The thread accepts a single connection and then holds it unread until release() is
        // called.
        thread_ = std::thread([this] {
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return released_; });
            }
            char buffer[65536];
            // After release, the body is drained until the client closes or an error occurs.
            while (::read(connection, buffer, sizeof buffer) > 0) {
            }
            ::close(connection);
        });
    }
    // release() must come before join, or a thread waiting on the condition would never return.
    // Shutting down the listener is meant to unblock an accept that never got a connection.
    ~StallingServer() {
        release();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

TEST(StorageUploadStreaming, AFileThatShrinksWhileSentFails) {
    TemporaryDirectory directory;
    auto file = directory.path() / "growing-smaller.bin";
    // 64 << 20 is 67108864 bytes, all zeros. The file is resized in place, not written byte by
    // byte.
    std::filesystem::resize_file(directory.write("growing-smaller.bin", ""), 64 << 20);
    StallingServer server;
    auto store = std::make_shared<SessionStore>(directory.path() / "session.json", std::nullopt);
    store->save(StoredSession{"access", "refresh", std::nullopt});
    SupabaseHTTPClient client(configFor(server.baseURL()), store);

    // The upload runs on its own thread, because it blocks against the stalling server.
    auto upload = std::async(std::launch::async, [&] { client.uploadFile(file, "user-x/f.bin", "text/plain"); });
    // The pause gives the client time to open the file and start sending with the 64 MiB length.
    std::this_thread::sleep_for(500ms);
    // Shrinking to 1 MiB (1 << 20 bytes) while most of the body is unsent means the client's reads
    // hit the new end before the declared length is reached.
    std::filesystem::resize_file(file, 1 << 20);
    server.release();
    try {
        upload.get();
        ADD_FAILURE() << "a short body was sent as complete";
    } catch (const TransportError& error) {
        // The client must detect the short read as fileShrank rather than close off the request as
        // though the body were complete.
        EXPECT_EQ(error.kind(), TransportError::Kind::fileShrank) << error.what();
    }
}

} // namespace
} // namespace tarnwell::testing
