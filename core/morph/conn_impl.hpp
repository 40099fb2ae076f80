#pragma once
// What a MorphStream holds; shared by the stream and the handshake that creates it.

#include <cstddef>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "morph/conn.hpp"

namespace tessel::morph {

// No permessage-deflate: sealed frames do not compress.
using WsStream = boost::beast::websocket::stream<TlsStream, false>;

inline constexpr std::size_t kMaxWsMessage = 1048576;
inline constexpr std::size_t kWsWriteBuffer = 131072;
inline constexpr std::size_t kReadBufferCapacity = 32768;

struct MorphStream::Impl {
    Impl(TlsStream tls, FrameSealer c2s, FrameOpener s2c)
        : ws(std::move(tls)), sealer(std::move(c2s)), opener(std::move(s2c)) {
        in.reserve(kReadBufferCapacity + crypto::aead_tag_size);
    }

    WsStream ws;
    // The last opened message; its plaintext [pending_begin, pending_end) is still unread.
    boost::beast::flat_buffer in;
    std::size_t pending_begin = 0;
    std::size_t pending_end = 0;
    FrameSealer sealer;
    FrameOpener opener;
    Bytes out;
    bool read_eof = false;
    bool write_shutdown = false;
    std::optional<IoError> read_failure;
};

}  // namespace tessel::morph
