#include "platform/url_launcher.hpp"

#include <cctype>
#include <cstdlib>

#include "env_path.hpp"
#include "platform/app_paths.hpp"

namespace platform {

bool is_launchable_url(std::string_view url) {
    auto starts = [&](std::string_view p) {
        if (url.size() <= p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    if (!starts("http://") && !starts("https://")) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

namespace {

class SystemUrlLauncher final : public UrlLauncher {
  public:
    explicit SystemUrlLauncher(std::shared_ptr<ProcessLauncher> launcher) : launcher_(std::move(launcher)) {}

    tessel::Status open(const std::string& url) override {
        if (!is_launchable_url(url))
            return tessel::fail(tessel::ErrorKind::InvalidInput, "not a web address");
        std::filesystem::path opener = "/usr/bin/xdg-open";
        if (auto p = env_path("BRENLOW_URL_OPENER")) opener = *p;
        return launcher_->launch_detached(opener, {url}, AppPaths::current_folder());
    }

  private:
    std::shared_ptr<ProcessLauncher> launcher_;
};

}  // namespace

std::unique_ptr<UrlLauncher> system_url_launcher(std::shared_ptr<ProcessLauncher> launcher) {
    return std::make_unique<SystemUrlLauncher>(std::move(launcher));
}

}  // namespace platform
