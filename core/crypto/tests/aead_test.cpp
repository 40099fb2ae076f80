/*
 * Checks the one-shot functions and the reusable Aead object against known vectors, altered
 * messages, malformed arguments, overlapping buffers and concurrent callers. The vectors keep
 * ciphertext and tag apart, and sealed_of joins them into the layout that sealing returns and
 * opening expects. Several tests run the same input through both interfaces, because both reuse
 * cipher contexts and state left from an earlier call would show up as a wrong result. Results are
 * asserted before they are dereferenced, so a failed call ends the test there.
 */
#include "crypto/aead.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "test_hex.hpp"

namespace tessel::crypto {
namespace {

using crypto_test::hex;
using crypto_test::text_bytes;

// One known answer: the inputs of a seal and the ciphertext and tag it must give. The name goes
// into the failure trace.
struct Vector {
    const char* name;
    AeadAlgorithm algorithm;
    Bytes key, nonce, aad, plaintext, ciphertext, tag;
};

// Covers both algorithms, with the edge cases of an empty message, an empty AAD and a 60-byte
// plaintext that does not fill its last 16-byte block. TamperedInputsDoNotOpen takes entry 0 by
// position and flips bytes in its AAD and ciphertext, so the first entry must have both.
std::vector<Vector> vectors() {
    const Bytes zero_key(32, 0);
    const Bytes gcm_key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes gcm_plain =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    return {
        {"rfc8439_2_8_2", AeadAlgorithm::ChaCha20Poly1305,
         hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
         hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"),
         text_bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                    "the future, sunscreen would be it."),
         hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
             "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
             "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
             "3ff4def08e4b7a9de576d26586cec64b6116"),
         hex("1ae10b594f09e26a7e902ecbd0600691")},
        {"gcm_empty",
         AeadAlgorithm::Aes256Gcm,
         zero_key,
         Bytes(12, 0),
         {},
         {},
         {},
         hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {"gcm_zero_block",
         AeadAlgorithm::Aes256Gcm,
         zero_key,
         Bytes(12, 0),
         {},
         Bytes(16, 0),
         hex("cea7403d4d606b6e074ec5d3baf39d18"),
         hex("d0d1c8a799996bf0265b98b5d48ab919")},
        {"gcm_with_aad", AeadAlgorithm::Aes256Gcm, gcm_key, hex("cafebabefacedbaddecaf888"),
         hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), gcm_plain,
         hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
             "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"),
         hex("76fc6ece0f4e1768cddf8853bb2d551b")},
    };
}

// Appends the 16-byte tag to the ciphertext; for the first vector that is 114 + 16 = 130 bytes.
Bytes sealed_of(const Vector& v) {
    Bytes out = v.ciphertext;
    out.insert(out.end(), v.tag.begin(), v.tag.end());
    return out;
}

TEST(Aead, PublishedVectorsSealAndOpen) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        const Bytes sealed = sealed_of(v);
        auto one_shot = aead_seal(v.algorithm, v.key, v.nonce, v.plaintext, v.aad);
        ASSERT_TRUE(one_shot) << one_shot.error().text;
        EXPECT_EQ(*one_shot, sealed);
        auto opened = aead_open(v.algorithm, v.key, v.nonce, sealed, v.aad);
        ASSERT_TRUE(opened) << opened.error().text;
        EXPECT_EQ(*opened, v.plaintext);

        // The same vector now goes through one keyed object, which must survive repeated use where
        // the one-shot calls above set the key themselves.
        auto cipher = Aead::create(v.algorithm, v.key);
        ASSERT_TRUE(cipher);
        // The reused contexts must give the same answer every time, in either order.
        for (int round = 0; round < 3; ++round) {
            // Seal and open alternate on the same object, so an operation that disturbed the state
            // of the other would fail from the second step on.
            auto s = cipher->seal(v.nonce, v.plaintext, v.aad);
            ASSERT_TRUE(s);
            EXPECT_EQ(*s, sealed);
            auto o = cipher->open(v.nonce, sealed, v.aad);
            ASSERT_TRUE(o);
            EXPECT_EQ(*o, v.plaintext);
        }
    }
}

TEST(Aead, OneShotRekeysBetweenCalls) {
    // Alternating keys on one thread: each call must use its own key, not the last one set.
    const auto all = vectors();
    // The second round makes the sequence step from the last GCM vector back to the
    // ChaCha20-Poly1305 one, so a return to an earlier algorithm and key is covered as well. The
    // two middle vectors share a key, so an unchanged key is covered too.
    for (int round = 0; round < 2; ++round) {
        for (const auto& v : all) {
            SCOPED_TRACE(v.name);
            auto s = aead_seal(v.algorithm, v.key, v.nonce, v.plaintext, v.aad);
            ASSERT_TRUE(s);
            EXPECT_EQ(*s, sealed_of(v));
            // Success is enough here, since the opened plaintext is compared in
            // PublishedVectorsSealAndOpen.
            EXPECT_TRUE(aead_open(v.algorithm, v.key, v.nonce, sealed_of(v), v.aad));
        }
    }
}

// Changes one bit of one input per case and expects the same error from all of them, so the caller
// cannot tell which part was wrong.
TEST(Aead, TamperedInputsDoNotOpen) {
    const auto v = vectors()[0];
    const Bytes sealed = sealed_of(v);
    struct Case {
        const char* name;
        std::size_t flip_sealed;  // index into sealed, or npos
        std::size_t flip_aad;
        std::size_t flip_nonce;
    };
    // The largest size_t cannot be an index into these buffers, so it marks an input the case
    // leaves alone.
    constexpr auto none = std::size_t(-1);
    const Case cases[] = {
        {"first ciphertext byte", 0, none, none},
        {"last tag byte", sealed.size() - 1, none, none},
        {"aad", none, 3, none},
        {"nonce", none, none, 11},
    };
    // One object serves all the cases, so a genuine message has to open again after each failure.
    auto cipher = Aead::create(v.algorithm, v.key);
    ASSERT_TRUE(cipher);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies per case keep one flip from carrying over into the next.
        Bytes s = sealed, aad = v.aad, nonce = v.nonce;
        // XOR with a single set bit is certain to change the byte, whatever its value was.
        if (c.flip_sealed != none) s[c.flip_sealed] ^= 0x01;
        if (c.flip_aad != none) aad[c.flip_aad] ^= 0x80;
        if (c.flip_nonce != none) nonce[c.flip_nonce] ^= 0x01;
        auto o = aead_open(v.algorithm, v.key, nonce, s, aad);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().kind, ErrorKind::InvalidData);
        EXPECT_EQ(o.error().text, "aead open failed");

        // The 0xAA filling makes the check meaningful: zeros afterwards can only have been written
        // by the failing call, not left from the buffer's creation.
        Bytes out(s.size() - aead_tag_size, 0xAA);
        ASSERT_FALSE(cipher->open_into(nonce, s, aad, out));
        EXPECT_EQ(out, Bytes(out.size(), 0)) << "unauthenticated plaintext left in the buffer";
        // A failure must not poison the reused context for the next genuine message.
        EXPECT_TRUE(cipher->open(v.nonce, sealed, v.aad));
    }
}

// Pins both the error kind and the exact text, so rewording a message in the implementation means
// changing this table as well. Wrong key and nonce sizes are the caller's mistake and give
// InvalidInput; a sealed message too short to hold a tag counts as bad data.
TEST(Aead, RefusesMalformedArguments) {
    const Bytes key(32, 1), nonce(12, 2), pt = text_bytes("payload");
    struct Case {
        const char* name;
        Bytes key, nonce, sealed;
        ErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"short key", Bytes(31, 1), nonce, Bytes(20, 0), ErrorKind::InvalidInput,
         "aead key must be 32 bytes"},
        {"long nonce", key, Bytes(13, 2), Bytes(20, 0), ErrorKind::InvalidInput,
         "aead nonce must be 12 bytes"},
        {"sealed shorter than tag", key, nonce, Bytes(15, 0), ErrorKind::InvalidData, "aead open failed"},
        {"empty sealed", key, nonce, Bytes{}, ErrorKind::InvalidData, "aead open failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto alg : {AeadAlgorithm::Aes256Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
            auto o = aead_open(alg, c.key, c.nonce, c.sealed);
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().kind, c.kind);
            EXPECT_EQ(o.error().text, c.text);
            // Sealing takes no sealed input, so the two short-message cases do not apply to it.
            // The 20-byte ones, whose fault is the key or the nonce, must be refused by seal with
            // the same text.
            if (c.sealed.size() >= aead_tag_size) {
                auto s = aead_seal(alg, c.key, c.nonce, pt);
                ASSERT_FALSE(s);
                EXPECT_EQ(s.error().text, c.text);
            }
        }
    }
    // Sixteen bytes is a valid AES key length in general, but this interface takes 32-byte keys.
    EXPECT_FALSE(Aead::create(AeadAlgorithm::Aes256Gcm, Bytes(16, 0)));
    auto cipher = Aead::create(AeadAlgorithm::Aes256Gcm, key);
    ASSERT_TRUE(cipher);
    // Room for the 7 plaintext bytes but not for the tag; seal_into needs exactly 7 + 16 = 23.
    Bytes wrong_size(pt.size());
    EXPECT_FALSE(cipher->seal_into(nonce, pt, {}, wrong_size));
}

TEST(Aead, SealsAndOpensInPlace) {
    for (auto alg : {AeadAlgorithm::Aes256Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
        auto cipher = Aead::create(alg, Bytes(32, 7));
        ASSERT_TRUE(cipher);
        const Bytes nonce(12, 9), plain = text_bytes("in place, without a second buffer");
        Bytes buf = plain;
        // Grown before any span is taken, since a resize may move the storage and leave earlier
        // spans dangling. The 33 text bytes stay at the front and the tag gets the 16 after them.
        buf.resize(plain.size() + aead_tag_size);
        ASSERT_TRUE(cipher->seal_into(nonce, std::span(buf).first(plain.size()), {}, buf));
        // Compared before the opening below overwrites the front of the buffer with plaintext.
        EXPECT_EQ(buf, *aead_seal(alg, Bytes(32, 7), nonce, plain));
        // Input is all 49 bytes and output the first 33 of the same buffer, so both start at the
        // same address.
        ASSERT_TRUE(cipher->open_into(nonce, buf, {}, std::span(buf).first(plain.size())));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + plain.size()), plain);
    }
}

TEST(Aead, OneShotIsSafeAcrossThreads) {
    // Each thread seals and opens under its own key; a shared context would mix them up.
    std::vector<std::thread> threads;
    // Threads count their failures here and the main thread checks the total after joining, which
    // keeps the assertion out of the workers.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the thread runs; the
        // counter can be a reference because it outlives the joined threads.
        threads.emplace_back([t, &failures] {
            const Bytes key(32, static_cast<std::uint8_t>(t + 1)), nonce(12, 0);
            const Bytes plain(100, static_cast<std::uint8_t>(t));
            // Odd threads use AES-GCM and even ones ChaCha20-Poly1305, so both algorithms run at
            // the same time.
            const auto alg = t % 2 ? AeadAlgorithm::Aes256Gcm : AeadAlgorithm::ChaCha20Poly1305;
            for (int i = 0; i < 500; ++i) {
                auto s = aead_seal(alg, key, nonce, plain);
                // A failed seal is passed on as the result, so the one check below catches
                // failures of either step and reads the plaintext only on success.
                auto o = s ? aead_open(alg, key, nonce, *s) : s;
                if (!o || *o != plain) ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tessel::crypto
