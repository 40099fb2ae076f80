// Installing and removing the BrenlowCore service through the service manager.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/service_folder.hpp"
#include "platform/confined_file.hpp"
#include "platform/durable_file.hpp"
#include "platform/installing_user.hpp"
#include "platform/private_file.hpp"
#include "platform/service_manager.hpp"
#include "platform/system_paths.hpp"
#include "platform/windows_args.hpp"
#include "tessel/control/api_guard.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/service/service.hpp"

namespace tessel {

using namespace platform;

namespace {

FailureActions restart_actions() {
    FailureActions fa;
    fa.reset_period_s = 600;
    fa.actions = {{ScActionType::Restart, 1000}, {ScActionType::Restart, 2000}, {ScActionType::Restart, 5000}};
    return fa;
}

bool is_token(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The user id in the owner record of an earlier installation; empty when there is none.
std::string recorded_owner() {
    std::ifstream in(service_owner_path());
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    boost::json::error_code ec;
    const auto v = boost::json::parse(ss.str(), ec);
    if (ec || !v.is_object()) return {};
    const auto* user = v.as_object().if_contains("user");
    return user != nullptr && user->is_string() ? std::string(user->as_string()) : std::string{};
}

// The installing user's work folder, below which the service reads rule sets for that user. Every
// step of it is no link and it is that user's own folder (made for them when missing), so the
// path as given leads where it says; the service holds each read to it step by step again.
Result<std::filesystem::path> users_work_folder(const InstallingUser& user) {
    auto folder = user.local_app_data / "Brenlow";
    if (auto ok = ensure_users_folder(folder, user.id); !ok) {
        IoError e = ok.error();
        e.text = fmt::format("work folder {}: {}", folder.string(), e.text);
        return fail(std::move(e));
    }
    return folder;
}

// The API token for the installing user, and where that user's work folder is, before the
// service starts and reads them. A service already running keeps the token it read, so a
// reinstall by the same user keeps a sound token; one for another user makes a new token, as the
// earlier user could read, and chose, the old one.
Result<bool> write_service_secrets(const InstallingUser& user, const std::filesystem::path& work_folder) {
    const auto dir = platform::service_data_folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(IoError::from_error_code(ec));

    Result<std::string> token = fail(ErrorKind::NotFound, "no token yet");
    const bool same_owner = recorded_owner() == user.id;
    if (same_owner) token = read_api_token(api_token_path());
    if (!token || !is_token(*token)) token = make_api_token();
    if (!token) return fail(token.error());
    if (auto r = write_private_file(api_token_path(), *token, user); !r) return fail(r.error());

    // The service's own file (not the user's): whoever could change it could widen the paths
    // the service accepts.
    boost::json::object owner;
    owner["user"] = user.id;
    owner["work_folder"] = work_folder.string();
    const auto path = service_owner_path();
    auto temp = path;
    temp += ".tmp";
    if (auto r = replace_file_durably(path, temp, boost::json::serialize(owner)); !r) return fail(r.error());
    return !same_owner;
}

// Stops a running service so that its next start reads the new token and owner.
void stop_and_wait(Service& svc) {
    (void)svc.control(kServiceControlStop);  // a stopped service refuses; that is fine
    for (int i = 0; i < 100; ++i) {
        auto st = svc.query_status();
        if (!st || st->current_state == kServiceStopped) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

std::string service_command_line(const std::string& exe_path) {
    return platform::quote_windows_argument(exe_path) + " --service";
}

Status install_service() {
    auto scm = ServiceManager::open(kScManagerConnect | kScManagerCreateService);
    if (!scm) return fail(scm.error());
    // A refused work folder leaves nothing installed.
    auto user = InstallingUser::current();
    if (!user) return fail(ErrorKind::NotFound, "the installing user is unknown");
    auto work_folder = users_work_folder(*user);
    if (!work_folder) return fail(work_folder.error());
    auto exe = SystemPaths::current_exe();
    if (!exe) return fail(IoError::from_errno(ENOENT));
    const auto command_line = service_command_line(exe->string());

    ServiceConfig def;
    def.name = kServiceName;
    def.display_name = kServiceDisplayName;
    def.service_type = kServiceWin32OwnProcess;
    def.start_type = kServiceAutoStart;
    def.error_control = kServiceErrorNormal;
    def.command_line = command_line;

    auto svc = scm->create_service(def, kServiceChangeConfig | kServiceStart | kServiceStop | kServiceQueryStatus);
    if (!svc) {
        if (svc.error().os_code != static_cast<int>(kErrorServiceExists)) return fail(svc.error());
        svc = scm->open_service(kServiceName, kServiceChangeConfig | kServiceQueryStatus | kServiceStart | kServiceStop);
        if (!svc) return fail(svc.error());
        ServiceConfigChange change;
        change.service_type = kServiceWin32OwnProcess;
        change.start_type = kServiceAutoStart;
        change.error_control = kServiceErrorNormal;
        change.command_line = command_line;
        change.display_name = kServiceDisplayName;
        change.load_order_group = "";
        change.dependencies = std::vector<std::string>{};
        if (auto r = svc->change_config(change); !r) return fail(r.error());
    }
    (void)svc->set_description(kServiceDescription);  // best effort
    auto new_owner = write_service_secrets(*user, *work_folder);
    if (!new_owner) return fail(new_owner.error());
    // A running service still holds the token the earlier owner could read.
    if (*new_owner) stop_and_wait(*svc);
    if (auto r = svc->set_failure_actions(restart_actions()); !r) return fail(r.error());
    if (auto r = svc->set_failure_actions_flag(true); !r) return fail(r.error());
    if (auto r = svc->start(); !r && r.error().os_code != static_cast<int>(kErrorServiceAlreadyRunning))
        return fail(r.error());
    return {};
}

Status uninstall_service() {
    auto scm = ServiceManager::open(kScManagerConnect);
    if (!scm) return fail(scm.error());
    auto svc = scm->open_service(kServiceName, kServiceDelete | kServiceStop | kServiceQueryStatus);
    if (!svc) {
        if (svc.error().os_code == static_cast<int>(kErrorServiceDoesNotExist)) return {};
        return fail(svc.error());
    }
    (void)svc->control(kServiceControlStop);  // a stopped service refuses; that is fine
    for (int i = 0; i < 20; ++i) {
        auto st = svc->query_status();
        if (!st || st->current_state == kServiceStopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (auto r = svc->delete_service(); !r) return fail(r.error());
    return {};
}

}  // namespace tessel
