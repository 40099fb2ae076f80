// brenlow-demo: the demo world (mock backend with a demo account, local ovra2 test nodes) and the
// app over it, all on loopback, with every file below one folder.
//
//   brenlow-demo [--folder DIR]                 the real app on this display, signed in
//   brenlow-demo --walkthrough [--folder DIR]   the app driven through sign-in, connect, a node
//                                               switch, disconnect and quit; screenshots of each
//                                               step in DIR/screenshots
//
// Ctrl+C (SIGINT, SIGTERM, SIGHUP) stops the app, then the world; nothing it started outlives it.
#include <QApplication>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "brenlow/demo_desktop.hpp"
#include "brenlow/demo_walkthrough.hpp"
#include "shell/kit/app_theme.hpp"
#include "testing/demo_world.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) {
    g_stop = 1;
}

void say(const std::string& line) {
    std::cout << "demo: " << line << std::endl;
}

int usage() {
    std::cerr << "usage: brenlow-demo [--walkthrough] [--folder DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool walkthrough = false;
    std::filesystem::path folder = std::filesystem::path(BRENLOW_SOURCE_DIR) / "build" / "demo";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--walkthrough")
            walkthrough = true;
        else if (arg == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else
            return usage();
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, on_stop);

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brenlow"));
    QApplication::setQuitOnLastWindowClosed(false);
    const std::filesystem::path bin = QCoreApplication::applicationDirPath().toStdString();
    const auto interrupted = [] { return g_stop != 0; };

    // The folder is emptied first: only one that holds nothing or an earlier demo's files.
    const auto marker = folder / ".brenlow-demo";
    std::error_code ec;
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_empty(folder, ec) &&
        !std::filesystem::exists(marker, ec)) {
        say("not emptying " + folder.string() + ": it holds files of something else");
        return 2;
    }
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    std::FILE* mark = std::fopen(marker.c_str(), "w");
    if (mark) std::fclose(mark);
    try {
        brenlow::testing::DemoWorld world({folder, bin, BRENLOW_SOURCE_DIR});
        for (const auto& line : world.describe())
            say(line);
        if (walkthrough) {
            brenlow::shell::kit::applyAppTheme(qapp);
            return brenlow::app::runWalkthrough(world, {folder / "screenshots", say, interrupted});
        }
        return brenlow::app::runOnDesktop(world, {bin / "brenlow", say, interrupted});
    } catch (const std::exception& e) {
        say(std::string("the demo world did not start: ") + e.what());
        return 1;
    }
}
