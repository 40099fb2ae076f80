/*
 * Encrypts and decrypts messages with AES-256-GCM or ChaCha20-Poly1305 through OpenSSL, the sealed
 * form being the ciphertext followed by its tag. An Aead object sets its key once and keeps one
 * context per direction, while the one-shot functions set the key on a per-thread context at each
 * call. Both routes check sizes first, since OpenSSL gets the key and nonce as bare pointers, and
 * then run nonce, associated data, message and tag in that order. The caller must supply a
 * different nonce for each message under one key.
 */
#include "crypto/aead.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tessel::crypto {

namespace {

// OpenSSL takes int lengths; longer inputs go in pieces.
constexpr std::size_t update_chunk = std::size_t{1} << 30;

// Both ciphers are fetched on the first call and held until the process ends, so the returned
// pointer stays valid. Just the requested one has to exist: without ChaCha20-Poly1305 in the
// provider, AES-256-GCM still works.
const EVP_CIPHER* cipher_for(AeadAlgorithm algorithm) {
    // Fetched once: an implicit fetch per message would cost a provider lookup each time.
    static EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER* c = algorithm == AeadAlgorithm::Aes256Gcm ? gcm : chacha;
    if (c == nullptr) {
        std::fputs("AEAD cipher unavailable in OpenSSL\n", stderr);
        std::abort();
    }
    return c;
}

// OpenSSL may queue an error on the way; a later TLS call on this thread must not read it as
// its own.
std::unexpected<IoError> seal_failed() {
    ERR_clear_error();
    return fail(ErrorKind::Other, "aead seal failed");
}
// Too short an input, a failed key setup and a wrong tag give the same error, so the caller cannot
// tell them apart.
std::unexpected<IoError> open_failed() {
    ERR_clear_error();
    return fail(ErrorKind::InvalidData, "aead open failed");
}

Status check_key(ByteView key) {
    if (key.size() != aead_key_size) return fail(ErrorKind::InvalidInput, "aead key must be 32 bytes");
    return {};
}

// The contexts keep OpenSSL's default nonce length of 12 for both ciphers and read that many bytes
// from the pointer, so a shorter view must be stopped here.
Status check_nonce(ByteView nonce) {
    if (nonce.size() != aead_nonce_size) return fail(ErrorKind::InvalidInput, "aead nonce must be 12 bytes");
    return {};
}

// One EVP_CIPHER_CTX bound to one algorithm and one direction.
class CipherCtx {
  public:
    CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {
        if (ctx_ == nullptr) {
            std::fputs("EVP_CIPHER_CTX_new failed\n", stderr);
            std::abort();
        }
    }
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
    // A copy would share ctx_ and free it twice.
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;

    // Sets the key; the first call also binds the cipher. Later calls keep the provider
    // context, so re-keying does not allocate.
    bool set_key(AeadAlgorithm algorithm, ByteView key, bool encrypt) {
        // Once bound, the algorithm argument has no effect, so a context must be used with the
        // same algorithm for its whole life.
        const EVP_CIPHER* cipher = bound_ ? nullptr : cipher_for(algorithm);
        if (EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
            return false;
        // Set after success, so that a retry after a failed first call passes the cipher again.
        bound_ = true;
        return true;
    }

    // Requires out to be exactly the plaintext size plus the tag size, which check_seal has
    // confirmed.
    Status seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
        if (!start(nonce, aad, 1) || !update(plaintext, out.data())) return seal_failed();
        std::uint8_t scratch[aead_tag_size];
        int len = 0;
        // The tag exists only after the final step. That step adds no bytes in these modes, but it
        // still takes an output buffer, hence scratch.
        if (EVP_CipherFinal_ex(ctx_, scratch, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aead_tag_size),
                                out.data() + plaintext.size()) != 1)
            return seal_failed();
        return {};
    }

    // Requires sealed to hold at least a tag, or the subtraction below would wrap round;
    // check_open has confirmed it.
    Status open(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out) {
        const std::size_t text_len = sealed.size() - aead_tag_size;
        // OpenSSL takes the expected tag through a non-const pointer.
        std::uint8_t tag[aead_tag_size];
        std::copy_n(sealed.data() + text_len, aead_tag_size, tag);
        std::uint8_t scratch[aead_tag_size];
        int len = 0;
        // The expected tag is set before the final step, because that step does the comparison and
        // fails on a mismatch.
        const bool ok =
            start(nonce, aad, 0) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aead_tag_size), tag) == 1 &&
            update(sealed.first(text_len), out.data()) && EVP_CipherFinal_ex(ctx_, scratch, &len) == 1;
        if (!ok) {
            // Decrypted bytes reach out before the tag has been checked, so a failure must wipe
            // them.
            secure_zero(out);
            return open_failed();
        }
        return {};
    }

  private:
    // Starts a new message under the key already set: null for cipher and key keeps both, and the
    // new nonce resets the state.
    bool start(ByteView nonce, ByteView aad, int encrypt) {
        if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypt, nullptr) != 1) return false;
        for (std::size_t done = 0; done < aad.size();) {
            const std::size_t n = std::min(aad.size() - done, update_chunk);
            int len = 0;
            // A null output pointer marks the bytes as associated data, which must go in before
            // any message bytes. Empty data makes no call.
            if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data() + done, static_cast<int>(n)) != 1)
                return false;
            done += n;
        }
        return true;
    }

    bool update(ByteView in, std::uint8_t* out) {
        for (std::size_t done = 0; done < in.size();) {
            const std::size_t n = std::min(in.size() - done, update_chunk);
            int len = 0;
            // Output length must equal input length, since the next piece is written at the same
            // offset: 2.5 GiB goes in at offsets 0, 2^30 and 2^31.
            if (EVP_CipherUpdate(ctx_, out + done, &len, in.data() + done, static_cast<int>(n)) != 1 ||
                static_cast<std::size_t>(len) != n)
                return false;
            done += n;
        }
        return true;
    }

    EVP_CIPHER_CTX* ctx_;
    bool bound_ = false;
};

Status check_seal(AeadAlgorithm algorithm, ByteView nonce, ByteView plaintext, std::span<std::uint8_t> out) {
    if (auto s = check_nonce(nonce); !s) return s;
    if (plaintext.size() > aead_max_plaintext(algorithm))
        return fail(ErrorKind::InvalidInput, "aead message too long");
    if (out.size() != plaintext.size() + aead_tag_size)
        return fail(ErrorKind::InvalidInput, "aead output size mismatch");
    return {};
}

// A message shorter than its tag counts as a failed open, while a wrong buffer size is the
// caller's InvalidInput. The short case must come first, as the later checks subtract the tag
// size.
Status check_open(AeadAlgorithm algorithm, ByteView nonce, ByteView sealed, std::span<std::uint8_t> out) {
    if (auto s = check_nonce(nonce); !s) return s;
    if (sealed.size() < aead_tag_size) return open_failed();
    if (sealed.size() - aead_tag_size > aead_max_plaintext(algorithm))
        return fail(ErrorKind::InvalidInput, "aead message too long");
    if (out.size() != sealed.size() - aead_tag_size)
        return fail(ErrorKind::InvalidInput, "aead output size mismatch");
    return {};
}

// The contexts of the one-shot functions, per thread: [algorithm][decrypt].
CipherCtx& thread_ctx(AeadAlgorithm algorithm, bool encrypt) {
    // All four contexts are made at a thread's first use and freed when it ends. Indexing by the
    // enum value needs the two algorithms to be 0 and 1.
    thread_local CipherCtx contexts[2][2];
    return contexts[static_cast<int>(algorithm)][encrypt ? 0 : 1];
}

}  // namespace

// In bytes that is 68,719,476,704 for GCM and 274,877,906,880 for ChaCha20-Poly1305.
std::uint64_t aead_max_plaintext(AeadAlgorithm algorithm) {
    // GCM: 2^39 - 256 bits; ChaCha20-Poly1305: 2^32 blocks of 64 bytes less the first.
    return algorithm == AeadAlgorithm::Aes256Gcm ? (std::uint64_t{1} << 36) - 32
                                                 : (std::uint64_t{1} << 38) - 64;
}

// Separate contexts let sealing and opening alternate without setting the key again.
struct Aead::Contexts {
    CipherCtx seal;
    CipherCtx open;
};

Result<Aead> Aead::create(AeadAlgorithm algorithm, ByteView key) {
    if (auto s = check_key(key); !s) return fail(s.error());
    auto contexts = std::make_unique<Contexts>();
    if (!contexts->seal.set_key(algorithm, key, true) || !contexts->open.set_key(algorithm, key, false))
        return fail(ErrorKind::Other, "aead key setup failed");
    return Aead(algorithm, std::move(contexts));
}

Aead::Aead(AeadAlgorithm algorithm, std::unique_ptr<Contexts> contexts)
    : algorithm_(algorithm), contexts_(std::move(contexts)) {}
// A moved-from Aead holds a null contexts_, so it may be destroyed or assigned to but not used to
// seal or open. The moves and the destructor are defined here, where Contexts is complete.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

// Works on the object's one sealing context, so two threads must not seal with the same Aead at
// once; the same holds for opening.
Status Aead::seal_into(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
    if (auto s = check_seal(algorithm_, nonce, plaintext, out); !s) return s;
    return contexts_->seal.seal(nonce, plaintext, aad, out);
}

// Nonce and length are checked before the buffer is allocated, then again in seal_into, which can
// also be called directly.
Result<Bytes> Aead::seal(ByteView nonce, ByteView plaintext, ByteView aad) {
    if (auto s = check_nonce(nonce); !s) return fail(s.error());
    if (plaintext.size() > aead_max_plaintext(algorithm_))
        return fail(ErrorKind::InvalidInput, "aead message too long");
    Bytes out(plaintext.size() + aead_tag_size);
    if (auto s = seal_into(nonce, plaintext, aad, out); !s) return fail(s.error());
    return out;
}

Status Aead::open_into(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out) {
    if (auto s = check_open(algorithm_, nonce, sealed, out); !s) return s;
    return contexts_->open.open(nonce, sealed, aad, out);
}

Result<Bytes> Aead::open(ByteView nonce, ByteView sealed, ByteView aad) {
    // Guards the subtraction in the next line. It also means that a short message with a wrong
    // nonce size reports a failed open, where open_into would report the nonce.
    if (sealed.size() < aead_tag_size) return open_failed();
    Bytes out(sealed.size() - aead_tag_size);
    if (auto s = open_into(nonce, sealed, aad, out); !s) return fail(s.error());
    return out;
}

Result<Bytes> aead_seal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView plaintext,
                        ByteView aad) {
    if (auto s = check_key(key); !s) return fail(s.error());
    if (auto s = check_nonce(nonce); !s) return fail(s.error());
    if (plaintext.size() > aead_max_plaintext(algorithm))
        return fail(ErrorKind::InvalidInput, "aead message too long");
    Bytes out(plaintext.size() + aead_tag_size);
    CipherCtx& ctx = thread_ctx(algorithm, true);
    // The thread's context still holds the key of an earlier call, so the key must be set before
    // the nonce is.
    if (!ctx.set_key(algorithm, key, true)) return seal_failed();
    if (auto s = ctx.seal(nonce, plaintext, aad, out); !s) return fail(s.error());
    return out;
}

Result<Bytes> aead_open(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView sealed,
                        ByteView aad) {
    if (auto s = check_key(key); !s) return fail(s.error());
    if (sealed.size() < aead_tag_size) return open_failed();
    Bytes out(sealed.size() - aead_tag_size);
    // Runs before the context is touched, so a refused call leaves its key and state as they were.
    if (auto s = check_open(algorithm, nonce, sealed, out); !s) return fail(s.error());
    CipherCtx& ctx = thread_ctx(algorithm, false);
    if (!ctx.set_key(algorithm, key, false)) return open_failed();
    if (auto s = ctx.open(nonce, sealed, aad, out); !s) return fail(s.error());
    return out;
}

}  // namespace tessel::crypto
