/*
 * Keeps TLS client sessions by name so that later connections can resume them.
 * enable_client_session_cache hangs a cache on the context, and resume_client_session, called
 * before the handshake, tags the connection with its name and offers a saved session. When OpenSSL
 * reports a new session, the callback files a copy under that tag. Cache and tag are stored as
 * OpenSSL extra data and are deleted along with their owners.
 */
#include "runtime/tls_session_cache.hpp"

#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

namespace tessel::runtime {

namespace {

// Owns one reference to every stored session: put() takes it over, take() passes it to the caller.
// The mutex covers connections of one context on different threads.
class SessionCache {
  public:
    static constexpr std::size_t kMaxNames = 256;
    static constexpr std::size_t kPerName = 16;

    ~SessionCache() {
        for (auto& [name, list] : sessions_)
            free_all(list);
    }

    void put(const std::string& name, SSL_SESSION* session) {
        std::lock_guard lock(mu_);
        auto [it, inserted] = sessions_.try_emplace(name);
        auto& list = it->second;
        list.push_front(session);
        // Newest sessions sit in front, so the 17th push drops the oldest.
        if (list.size() > kPerName) {
            SSL_SESSION_free(list.back());
            list.pop_back();
        }
        if (sessions_.size() > kMaxNames) {
            // Evicts the first name in map order, or the second if the first is the one just used.
            // At 257 names a second always exists.
            auto victim = sessions_.begin() == it ? std::next(sessions_.begin()) : sessions_.begin();
            free_all(victim->second);
            sessions_.erase(victim);
        }
    }

    // A saved session for the name that can still be resumed, handed over to the caller.
    SSL_SESSION* take(const std::string& name) {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(name);
        if (it == sessions_.end()) return nullptr;
        SSL_SESSION* found = nullptr;
        auto& list = it->second;
        const auto now = static_cast<long>(std::time(nullptr));
        while (!list.empty() && found == nullptr) {
            SSL_SESSION* s = list.front();
            list.pop_front();
            // A session from time 1000 with a timeout of 300 is usable at 1299 and freed at 1300.
            if (SSL_SESSION_is_resumable(s) == 1 && SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) > now)
                found = s;
            else
                SSL_SESSION_free(s);
        }
        if (list.empty()) sessions_.erase(it);
        return found;
    }

  private:
    static void free_all(std::deque<SSL_SESSION*>& list) {
        for (SSL_SESSION* s : list)
            SSL_SESSION_free(s);
        list.clear();
    }

    std::mutex mu_;
    std::map<std::string, std::deque<SSL_SESSION*>> sessions_;
};

void free_cache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SessionCache*>(ptr);
}

int cache_index() {
    // The static makes all contexts share one index, registered once.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_cache);
    return index;
}

void free_name(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::string*>(ptr);
}

int name_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_name);
    return index;
}

SessionCache* cache_of(SSL_CTX* ctx) {
    return static_cast<SessionCache*>(SSL_CTX_get_ex_data(ctx, cache_index()));
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* cache = cache_of(SSL_get_SSL_CTX(ssl));
    auto* name = static_cast<std::string*>(SSL_get_ex_data(ssl, name_index()));
    if (!cache || !name) return 0;
    // The cache keeps a copy: the library marks the connection's current session unusable when
    // the connection is freed without a close notification, which is how most connections end
    // here, and a ticket is no worse for that.
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->put(*name, copy);
    // Zero tells OpenSSL that no reference to its own session was kept.
    return 0;
}

}  // namespace

void enable_client_session_cache(SSL_CTX* ctx) {
    if (cache_of(ctx) != nullptr) return;
    SSL_CTX_set_ex_data(ctx, cache_index(), new SessionCache);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

void resume_client_session(SSL* ssl, const std::string& name) {
    auto* cache = cache_of(SSL_get_SSL_CTX(ssl));
    if (!cache) return;
    // Setting extra data does not free the old value, so a name from an earlier call is deleted
    // first.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, name_index()));
    SSL_set_ex_data(ssl, name_index(), new std::string(name));
    if (SSL_SESSION* saved = cache->take(name)) {
        SSL_set_session(ssl, saved);
        // SSL_set_session takes its own reference, so the one from take() is released.
        SSL_SESSION_free(saved);
    }
}

}  // namespace tessel::runtime
