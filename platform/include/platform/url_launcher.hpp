#pragma once
// Opens a web page in the user's browser (checkout, legal pages). Only http and https URLs are
// handed on: a link from the backend never starts a local program or opens a local file.

#include <memory>
#include <string>
#include <string_view>

#include "platform/process_launcher.hpp"

namespace platform {

class UrlLauncher {
  public:
    virtual ~UrlLauncher() = default;
    virtual tessel::Status open(const std::string& url) = 0;
};

bool is_launchable_url(std::string_view url);

// On Linux the desktop's opener (BRENLOW_URL_OPENER, else xdg-open) started through `launcher`.
std::unique_ptr<UrlLauncher> system_url_launcher(std::shared_ptr<ProcessLauncher> launcher);

}  // namespace platform
