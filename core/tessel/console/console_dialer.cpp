/*
 * Builds the start-up node's dialer through build_node_dialer and turns a failed build step into
 * one line of text for the log.
 */
#include "tessel/console/console_dialer.hpp"

#include "tessel/dial/dialer_build.hpp"

namespace tessel {
namespace {

// The key step is the one case that drops e.text, so its line is the same for any bad key.
std::string console_build_text(DialerBuildError e) {
    switch (e.step) {
        case DialerBuildError::Step::UnsupportedType:
            return unsupported_type_text(e.text);
        case DialerBuildError::Step::Ovra2Config:
            return "Ovra v2 dialer: " + e.text;
        case DialerBuildError::Step::AnyTlsPool:
            return "AnyTLS dialer: " + e.text;
        case DialerBuildError::Step::MorphKey:
            return "Morph: invalid static_pub hex";
        case DialerBuildError::Step::MorphDialer:
            return "Morph dialer: " + e.text;
    }
    // Reached just for a step without a case above; its text passes on with no prefix.
    return std::move(e.text);
}

}  // namespace

boost::asio::awaitable<std::expected<SharedDialer, std::string>> build_console_dialer(config::Config config,
                                                                                      std::string resolved,
                                                                                      DialServices& services) {
    // Uses the default start options, whereas switch_node sets `warm` to false.
    auto building = build_node_dialer(std::move(config), std::move(resolved), services, DialerStart{});
    auto dialer = co_await std::move(building);
    if (!dialer) co_return std::unexpected(console_build_text(std::move(dialer.error())));
    co_return std::move(*dialer);
}

}  // namespace tessel
