#pragma once
// The first non-empty buffer of a sequence: what a TLS stream reads into or writes from, since
// one TLS record call takes one contiguous buffer (Asio's stream does the same).

#include <boost/asio/buffer.hpp>

namespace tessel::runtime {

template <class Buffer, class Buffers>
Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
        if (Buffer(*it).size() != 0) return Buffer(*it);
    return Buffer();
}

}  // namespace tessel::runtime
