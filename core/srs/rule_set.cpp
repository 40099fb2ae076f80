/*
 * Obtains the bytes of a rule-set file and sends them to the decoder that their first bytes call
 * for. Loading by path goes through the installed reader, or a plain file read when none is set;
 * loading from memory skips that step, and both meet in decode_named. The installed reader is the
 * only shared state, guarded by reader_mu.
 */
#include "srs/rule_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "srs/mrs.hpp"
#include "srs/srs.hpp"

namespace tessel::srs {

namespace {

// The file bytes 28 B5 2F FD read as a little-endian number.
constexpr std::uint32_t kZstdMagic = 0xFD2FB528;

Result<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(IoError::from_errno(errno));
    // Closes the descriptor on each return. The error results below take errno before this
    // destructor runs, so close cannot change it.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};

    std::vector<std::uint8_t> data;
    struct stat st {};
    // Only a hint to save reallocations: the size may be unknown or change while reading, so the
    // loop below does its own counting.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes + 1));
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_errno(errno));
        }
        if (n == 0) return data;
        // Tested before the insert, so the vector never holds more than max_bytes; a file of
        // exactly that size is accepted.
        if (data.size() + static_cast<std::size_t>(n) > max_bytes)
            return fail(ErrorKind::InvalidData, fmt::format("file larger than {} bytes", max_bytes));
        data.insert(data.end(), buf, buf + n);
    }
}

std::mutex reader_mu;
// The reference outlives the call, so callers must hold reader_mu while they use it.
RuleSetReader& installed_reader() {
    static RuleSetReader reader;
    return reader;
}

}  // namespace

void set_rule_set_reader(RuleSetReader reader) {
    std::lock_guard lock(reader_mu);
    installed_reader() = std::move(reader);
}

namespace {

// A file of no known format is named, never shown: the service reads files for a user who may
// not read them, and must not echo what they hold.
Result<RuleSetContent> decode_named(std::span<const std::uint8_t> file, const LoadLimits& limits,
                                    std::string_view name) {
    // The magic and the signature test below index up to byte 3.
    if (file.size() < 4) return fail(ErrorKind::InvalidData, "file too short");
    const std::uint32_t magic = std::uint32_t{file[0]} | (std::uint32_t{file[1]} << 8) |
                                (std::uint32_t{file[2]} << 16) | (std::uint32_t{file[3]} << 24);
    if (magic == kZstdMagic) return read_mrs(file, limits);
    if (file[0] == 'S' && file[1] == 'R' && file[2] == 'S') return read_srs(file, limits);
    if (name.empty()) return fail(ErrorKind::InvalidData, "unknown file format");
    return fail(ErrorKind::InvalidData, fmt::format("unknown file format: {}", name));
}

}  // namespace

Result<RuleSetContent> decode_rule_set(std::span<const std::uint8_t> file, const LoadLimits& limits) {
    return decode_named(file, limits, {});
}

Result<RuleSetContent> load_rule_set(const std::string& path, const LoadLimits& limits) {
    RuleSetReader reader;
    {
        std::lock_guard lock(reader_mu);
        // Copied so that the lock is not held during file access. A reader installed meanwhile
        // takes effect from the next load, and the copy stays usable for this one.
        reader = installed_reader();
    }
    auto file = reader ? reader(path, limits.max_file_bytes) : read_file(path, limits.max_file_bytes);
    if (!file) return fail(file.error());
    return decode_named(*file, limits, path);
}

}  // namespace tessel::srs
