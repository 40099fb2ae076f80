/*
 * Keeps each secret as one file, named after the secret, in a single folder. Every operation
 * checks the name before it builds a path from it. Writing first creates the folder and sets its
 * mode, then swaps in the new value through a temporary file; reading and removing never create
 * anything. The store holds no state besides the folder path, so each call works on what is on
 * disk at that moment.
 */
#include "platform/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "owned_fd.hpp"
#include "platform/durable_file.hpp"

namespace platform {

// Without a slash the name stays one path component. Refusing a leading dot rules out "." and ".."
// and also keeps secrets apart from the temporary files of write, such as ".token.tmp" for
// "token".
bool is_valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

namespace {

tessel::Status check_name(std::string_view name) {
    if (is_valid_secret_name(name)) return {};
    return tessel::fail(tessel::ErrorKind::InvalidInput, "invalid secret name");
}

class FileSecretStore final : public SecretStore {
  public:
    explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    tessel::Result<std::optional<std::string>> read(std::string_view name) override {
        if (auto ok = check_name(name); !ok) return tessel::fail(ok.error());
        auto path = folder_ / std::string(name);
        // O_NOFOLLOW makes the open fail if the entry itself is a symbolic link, so such a link
        // comes back as an error and not as a value.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            // A secret that does not exist is a success with an empty optional. An existing empty
            // file gives an empty string instead, so callers can tell the two apart.
            if (errno == ENOENT) return std::optional<std::string>{};
            return tessel::fail(tessel::IoError::from_errno(errno));
        }
        std::string out;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return tessel::fail(tessel::IoError::from_errno(errno));
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return std::optional<std::string>(std::move(out));
    }

    tessel::Status write(std::string_view name, std::string_view value) override {
        if (auto ok = check_name(name); !ok) return ok;
        if (auto ok = ensure_folder(); !ok) return ok;
        auto target = folder_ / std::string(name);
        auto temp = folder_ / ("." + std::string(name) + ".tmp");
        // The temporary file is created 0600 inside the 0700 folder, so the value is never
        // readable by others, not even before the rename.
        return replace_file_durably(target, temp, value);
    }

    tessel::Status remove(std::string_view name) override {
        if (auto ok = check_name(name); !ok) return ok;
        auto path = folder_ / std::string(name);
        // A missing file counts as removed, so calling this twice succeeds both times.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return tessel::fail(tessel::IoError::from_errno(errno));
        return {};
    }

  private:
    tessel::Status ensure_folder() {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) return tessel::fail(tessel::IoError::from_error_code(ec));
        // Needed even after create_directories, which leaves the mode of an existing folder alone
        // and applies the umask to a new one.
        if (::chmod(folder_.c_str(), 0700) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
        return {};
    }

    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> open_secret_store(const std::filesystem::path& folder) {
    return std::make_unique<FileSecretStore>(folder);
}

}  // namespace platform
