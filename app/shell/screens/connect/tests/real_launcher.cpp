/*
 * Wraps a launcher test fixture behind a private Impl: the constructor configures and builds it,
 * and the other methods forward to its parts, so the fixture's header stays out of the class
 * header.
 */
#include "real_launcher.hpp"

#include <gtest/gtest.h>

#include "launcher_fixture.hpp"

namespace brenlow::shell::screens::connect::testkit {

struct RealLauncher::Impl {
    explicit Impl(QString tessel) : f(std::move(tessel)) {}
    connection::corekit::LauncherFixture f;
};

RealLauncher::RealLauncher(QString tesselPath, quint16 httpProxyPort)
    : impl_(std::make_unique<Impl>(std::move(tesselPath))) {
    // Set before build(), so the port is in place when the fixture is put together.
    impl_->f.settings.httpProxyPort = httpProxyPort;
    impl_->f.build();
    // Drops whatever exit callback the built manager holds; setOnExit() installs the test's own.
    impl_->f.manager->exitCallback = nullptr;
}

// Defaulted here, where Impl is complete; unique_ptr cannot delete the type the header only
// declares.
RealLauncher::~RealLauncher() = default;

QString RealLauncher::workFolder() const {
    return impl_->f.dir.path();
}

connection::ControlApiBase& RealLauncher::base() {
    return impl_->f.base;
}

connection::CoreApiClient& RealLauncher::api() {
    return *impl_->f.api;
}

foundation::LogService& RealLauncher::log() {
    return impl_->f.log.log;
}

foundation::Task<connection::ConnResult<void>> RealLauncher::start(QString config, foundation::EngineMode engine) {
    return impl_->f.manager->startCore({std::move(config), engine});
}

foundation::Task<void> RealLauncher::stop() {
    return impl_->f.manager->stopCore();
}

void RealLauncher::setOnExit(std::function<void()> onExit) {
    impl_->f.manager->exitCallback = std::move(onExit);
}

std::optional<qint64> RealLauncher::pid() const {
    return impl_->f.manager->pid();
}

bool processAlive(qint64 pid) {
    return connection::corekit::processAlive(pid);
}

}  // namespace brenlow::shell::screens::connect::testkit
